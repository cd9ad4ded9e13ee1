// One way of doing the mend, as a whole process, so that the methods measurement times each way
// as it times cp. Every method reads the first 220 bytes, writes the mended 128 (the first 80,
// the inserted piece, the next 38) and copies the tail from source offset 220 to the end into
// a new file; they differ in how the tail moves.
//
// Usage: copy_method [--fallocate] [--truncate] [--threads N] [--report] METHOD BLOCK SOURCE DESTINATION
//   read-write        read and write through a buffer of BLOCK bytes; the prologue goes in the
//                     buffer's first bytes, so that every later write starts on a page boundary
//                     of the destination
//   copy-file-range   copy_file_range of BLOCK bytes a call
//   sendfile          sendfile of BLOCK bytes a call
//   splice            splice source -> pipe -> destination, with a pipe of BLOCK bytes
//                     (F_SETPIPE_SZ; 65536 is the default pipe, unchanged)
//   mmap              the source mapped (MAP_POPULATE) BLOCK bytes at a time, with a page of
//                     overlap so that every write but the first starts on a page boundary of the
//                     destination, and each window written in one call
//   pread-pwrite      N threads (--threads) take the tail BLOCK bytes at a time, each reading its
//                     part into a buffer of its own and writing it at its place
//   read-ahead        a second thread reads the tail into a ring of three buffers of BLOCK bytes
//                     while the first writes them out in order
//   mmap-destination  the destination given its final size and mapped BLOCK bytes at a time
//                     (shared), the source read straight into each window; N threads
//                     (--threads) take windows in turn
//   (The methods with threads are measured to show what a second core buys; a mend has one.)
//   BLOCK 0 means the whole tail in one call (for splice: the largest pipe allowed; for mmap: the
//   whole source mapped at once).
//   --fallocate  first gives the destination its final size with fallocate(FALLOC_FL_KEEP_SIZE)
//   --truncate   first gives the destination its final size with ftruncate; read-write then
//                uses pwrite at explicit offsets
//   --threads N  how many threads share the copy, for the methods above that take it
//   --report     prints, after the copy, the most bytes one kernel call moved, the longest one
//                call took (in seconds) and the number of data calls
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "layout.h"

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "copy_method: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

constexpr std::size_t page_size = 4096;

// Runs each kernel call that moves data, retrying it while a signal interrupts it, and with
// --report notes the most bytes one call moved and the longest one took.
class Calls {
public:
    explicit Calls(bool report) : report_(report) { }

    template <typename Call> std::size_t operator()(const char* what, Call call)
    {
        timespec start{};
        if (report_)
            clock_gettime(CLOCK_MONOTONIC, &start);
        ssize_t moved = 0;
        do
            moved = call();
        while (moved < 0 && errno == EINTR);
        if (moved < 0)
            fail(what);
        if (report_) {
            std::lock_guard<std::mutex> hold(lock_);
            timespec end{};
            clock_gettime(CLOCK_MONOTONIC, &end);
            double seconds = static_cast<double>(end.tv_sec - start.tv_sec) +
                static_cast<double>(end.tv_nsec - start.tv_nsec) * 1e-9;
            longest_ = seconds > longest_ ? seconds : longest_;
            auto bytes = static_cast<std::size_t>(moved);
            largest_ = bytes > largest_ ? bytes : largest_;
            ++count_;
        }
        return static_cast<std::size_t>(moved);
    }

    void print() const { std::printf("%zu %.9f %zu\n", largest_, longest_, count_); }

private:
    bool report_;
    std::mutex lock_;  // the methods with threads note their calls from several
    std::size_t largest_ = 0;
    double longest_ = 0;
    std::size_t count_ = 0;
};

struct Job {
    int source;
    int destination;
    std::size_t tail;  // bytes from source offset 220 to the end
    char prologue[bench::mended_prologue_size];
    std::size_t prologue_size;
    std::size_t block;
    bool positioned;  // the destination has its final size: write at explicit offsets
    int threads;
};

// Runs `work` on job.threads threads, this one among them.
template <typename Work> void on_threads(const Job& job, Work work)
{
    std::vector<std::thread> others;
    for (int k = 1; k < job.threads; ++k)
        others.emplace_back(work);
    work();
    for (auto& other : others)
        other.join();
}

void write_all(Calls& calls, int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        std::size_t written = calls("writing the destination", [&] { return write(fd, data, size); });
        if (written == 0)
            fail("writing the destination");
        data += written;
        size -= written;
    }
}

void pwrite_all(Calls& calls, int fd, const char* data, std::size_t size, off_t offset)
{
    while (size > 0) {
        std::size_t written =
            calls("writing the destination", [&] { return pwrite(fd, data, size, offset); });
        if (written == 0)
            fail("writing the destination");
        data += written;
        size -= written;
        offset += static_cast<off_t>(written);
    }
}

// Fills `size` bytes at `into` from the source's offset, or fails at an early end.
void read_all(Calls& calls, int fd, char* into, std::size_t size)
{
    while (size > 0) {
        std::size_t got = calls("reading the source", [&] { return read(fd, into, size); });
        if (got == 0)
            fail("the source ended early");
        into += got;
        size -= got;
    }
}

void read_write(Job& job, Calls& calls)
{
    std::size_t block = job.block != 0 ? job.block : job.prologue_size + job.tail;
    std::unique_ptr<char[]> buffer(new char[block]);
    std::memcpy(buffer.get(), job.prologue, job.prologue_size);
    std::size_t filled = job.prologue_size;
    std::size_t left = job.tail;
    off_t offset = 0;
    for (;;) {
        std::size_t part = std::min(block - filled, left);
        read_all(calls, job.source, buffer.get() + filled, part);
        filled += part;
        left -= part;
        if (job.positioned)
            pwrite_all(calls, job.destination, buffer.get(), filled, offset);
        else
            write_all(calls, job.destination, buffer.get(), filled);
        offset += static_cast<off_t>(filled);
        filled = 0;
        if (left == 0)
            return;
    }
}

void copy_file_range_tail(Job& job, Calls& calls)
{
    write_all(calls, job.destination, job.prologue, job.prologue_size);
    for (std::size_t left = job.tail; left > 0;) {
        std::size_t part = job.block != 0 ? std::min(job.block, left) : left;
        std::size_t copied = calls("copy_file_range",
            [&] { return copy_file_range(job.source, nullptr, job.destination, nullptr, part, 0); });
        if (copied == 0)
            fail("copy_file_range ended early");
        left -= copied;
    }
}

void sendfile_tail(Job& job, Calls& calls)
{
    write_all(calls, job.destination, job.prologue, job.prologue_size);
    for (std::size_t left = job.tail; left > 0;) {
        std::size_t part = job.block != 0 ? std::min(job.block, left) : left;
        std::size_t sent =
            calls("sendfile", [&] { return sendfile(job.destination, job.source, nullptr, part); });
        if (sent == 0)
            fail("sendfile ended early");
        left -= sent;
    }
}

// The largest pipe an unprivileged process may ask for.
std::size_t largest_pipe()
{
    int limit = open("/proc/sys/fs/pipe-max-size", O_RDONLY | O_CLOEXEC);
    char text[32] = {};
    if (limit < 0 || read(limit, text, sizeof text - 1) <= 0)
        fail("reading pipe-max-size");
    close(limit);
    return std::strtoul(text, nullptr, 10);
}

void splice_tail(Job& job, Calls& calls)
{
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0)
        fail("pipe2");
    std::size_t wanted = job.block != 0 ? job.block : largest_pipe();
    if (wanted != 65536 && fcntl(pipe_ends[1], F_SETPIPE_SZ, static_cast<int>(wanted)) < 0)
        fail("F_SETPIPE_SZ");
    auto capacity = static_cast<std::size_t>(fcntl(pipe_ends[1], F_GETPIPE_SZ));
    write_all(calls, job.destination, job.prologue, job.prologue_size);
    for (std::size_t left = job.tail; left > 0;) {
        std::size_t part = std::min(capacity, left);
        std::size_t in_pipe = calls("splicing from the source",
            [&] { return splice(job.source, nullptr, pipe_ends[1], nullptr, part, SPLICE_F_MOVE); });
        if (in_pipe == 0)
            fail("the source ended early");
        left -= in_pipe;
        while (in_pipe > 0) {
            std::size_t out = calls("splicing into the destination", [&] {
                return splice(pipe_ends[0], nullptr, job.destination, nullptr, in_pipe, SPLICE_F_MOVE);
            });
            if (out == 0)
                fail("splicing into the destination");
            in_pipe -= out;
        }
    }
    close(pipe_ends[0]);
    close(pipe_ends[1]);
}

// Reads `size` bytes at `offset`, or fails at an early end.
void pread_all(Calls& calls, int fd, char* into, std::size_t size, off_t offset)
{
    while (size > 0) {
        std::size_t got = calls("reading the source", [&] { return pread(fd, into, size, offset); });
        if (got == 0)
            fail("the source ended early");
        into += got;
        size -= got;
        offset += static_cast<off_t>(got);
    }
}

void pread_pwrite(Job& job, Calls& calls)
{
    write_all(calls, job.destination, job.prologue, job.prologue_size);
    std::size_t block = job.block != 0 ? job.block : job.tail;
    std::atomic<std::size_t> next{0};
    on_threads(job, [&] {
        std::unique_ptr<char[]> buffer(new char[block]);
        for (std::size_t at; (at = next.fetch_add(block)) < job.tail;) {
            std::size_t part = std::min(block, job.tail - at);
            pread_all(calls, job.source, buffer.get(), part, static_cast<off_t>(bench::prologue_size + at));
            pwrite_all(
                calls, job.destination, buffer.get(), part, static_cast<off_t>(job.prologue_size + at));
        }
    });
}

void read_ahead(Job& job, Calls& calls)
{
    write_all(calls, job.destination, job.prologue, job.prologue_size);
    std::size_t block = job.block != 0 ? job.block : job.tail;
    constexpr std::size_t ring = 3;
    std::unique_ptr<char[]> buffers[ring];
    for (auto& buffer : buffers)
        buffer.reset(new char[block]);
    // Parts [written, read) are in the ring, waiting to be written.
    std::size_t parts = (job.tail + block - 1) / block;
    std::size_t read = 0, written = 0;
    std::mutex lock;
    std::condition_variable changed;
    std::thread reader([&] {
        for (std::size_t k = 0; k < parts; ++k) {
            {
                std::unique_lock<std::mutex> hold(lock);
                changed.wait(hold, [&] { return k - written < ring; });
            }
            read_all(calls, job.source, buffers[k % ring].get(), std::min(block, job.tail - k * block));
            std::lock_guard<std::mutex> hold(lock);
            read = k + 1;
            changed.notify_all();
        }
    });
    for (std::size_t k = 0; k < parts; ++k) {
        {
            std::unique_lock<std::mutex> hold(lock);
            changed.wait(hold, [&] { return k < read; });
        }
        write_all(calls, job.destination, buffers[k % ring].get(), std::min(block, job.tail - k * block));
        std::lock_guard<std::mutex> hold(lock);
        written = k + 1;
        changed.notify_all();
    }
    reader.join();
}

void mmap_destination(Job& job, Calls& calls)
{
    std::size_t final_size = job.prologue_size + job.tail;
    if (ftruncate(job.destination, static_cast<off_t>(final_size)) != 0)
        fail("ftruncate");
    pwrite_all(calls, job.destination, job.prologue, job.prologue_size, 0);
    std::size_t block = job.block != 0 ? job.block : job.tail;
    std::atomic<std::size_t> next{0};
    on_threads(job, [&] {
        for (std::size_t at; (at = next.fetch_add(block)) < job.tail;) {
            std::size_t part = std::min(block, job.tail - at);
            std::size_t start = job.prologue_size + at;
            std::size_t base = start / page_size * page_size;
            std::size_t length = start + part - base;
            void* mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, job.destination,
                static_cast<off_t>(base));
            if (mapped == MAP_FAILED)
                fail("mapping the destination");
            pread_all(calls, job.source, static_cast<char*>(mapped) + (start - base), part,
                static_cast<off_t>(bench::prologue_size + at));
            munmap(mapped, length);
        }
    });
}

// Maps `length` bytes of the source from `offset` (a multiple of the page size), filled in.
const char* map_source(int source, std::size_t offset, std::size_t length)
{
    void* mapped =
        mmap(nullptr, length, PROT_READ, MAP_SHARED | MAP_POPULATE, source, static_cast<off_t>(offset));
    if (mapped == MAP_FAILED)
        fail("mapping the source");
    return static_cast<const char*>(mapped);
}

// Writes the prologue and then `size` bytes at `data`, the first part in the same call.
void write_after_prologue(Job& job, Calls& calls, const char* data, std::size_t size)
{
    iovec pieces[] = {{job.prologue, job.prologue_size}, {const_cast<char*>(data), size}};
    std::size_t written =
        calls("writing the destination", [&] { return writev(job.destination, pieces, 2); });
    if (written < job.prologue_size)
        fail("a short write of the prologue");
    written -= job.prologue_size;
    write_all(calls, job.destination, data + written, size - written);
}

void mmap_tail(Job& job, Calls& calls)
{
    if (job.tail == 0) {
        write_all(calls, job.destination, job.prologue, job.prologue_size);
        return;
    }
    std::size_t source_size = bench::prologue_size + job.tail;
    if (job.block == 0) {
        const char* source = map_source(job.source, 0, source_size);
        write_after_prologue(job, calls, source + bench::prologue_size, job.tail);
        munmap(const_cast<char*>(source), source_size);
        return;
    }
    // Window k writes destination bytes [k * block, (k + 1) * block), which are source bytes
    // from k * block + 92 on: its map covers one page more than the block.
    constexpr std::size_t shift = bench::prologue_size - bench::mended_prologue_size;
    for (std::size_t start = 0; start + shift < source_size; start += job.block) {
        std::size_t length = std::min(job.block + page_size, source_size - start);
        const char* window = map_source(job.source, start, length);
        std::size_t until = std::min(start + job.block + shift, source_size) - start;
        if (start == 0)
            write_after_prologue(job, calls, window + bench::prologue_size, until - bench::prologue_size);
        else
            write_all(calls, job.destination, window + shift, until - shift);
        munmap(const_cast<char*>(window), length);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    bool fallocated = false, truncated = false, report = false;
    int threads = 1;
    int first = 1;
    for (; first < argc && std::strncmp(argv[first], "--", 2) == 0; ++first) {
        std::string_view option = argv[first];
        if (option == "--threads" && first + 1 < argc)
            threads = std::max(1, static_cast<int>(std::strtol(argv[++first], nullptr, 10)));
        fallocated = fallocated || option == "--fallocate";
        truncated = truncated || option == "--truncate";
        report = report || option == "--report";
    }
    if (argc - first != 4) {
        std::fprintf(stderr,
            "usage: copy_method [--fallocate] [--truncate] [--threads N] [--report] METHOD BLOCK SOURCE "
            "DESTINATION\n");
        return 2;
    }
    std::string_view method = argv[first];
    using Method = void (*)(Job&, Calls&);
    const std::pair<std::string_view, Method> methods[] = {
        {"read-write", read_write},
        {"copy-file-range", copy_file_range_tail},
        {"sendfile", sendfile_tail},
        {"splice", splice_tail},
        {"mmap", mmap_tail},
        {"pread-pwrite", pread_pwrite},
        {"read-ahead", read_ahead},
        {"mmap-destination", mmap_destination},
    };
    auto chosen = std::find_if(
        std::begin(methods), std::end(methods), [&](const auto& entry) { return entry.first == method; });
    if (chosen == std::end(methods)) {
        std::fprintf(stderr, "copy_method: no method %s\n", argv[first]);
        return 2;
    }
    Job job{};
    job.block = std::strtoul(argv[first + 1], nullptr, 10);
    if (job.block % page_size != 0)
        fail("the block must be a multiple of the page size");

    job.source = open(argv[first + 2], O_RDONLY | O_CLOEXEC);
    struct stat status { };
    if (job.source < 0 || fstat(job.source, &status) != 0)
        fail("opening the source");
    job.destination = open(argv[first + 3], O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (job.destination < 0)
        fail("creating the destination");
    auto source_size = static_cast<std::size_t>(status.st_size);
    std::size_t final_size = bench::mended_size(source_size);
    if (fallocated && fallocate(job.destination, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(final_size)) != 0)
        fail("fallocate");
    if (truncated && ftruncate(job.destination, static_cast<off_t>(final_size)) != 0)
        fail("ftruncate");
    job.positioned = truncated;
    job.threads = threads;

    Calls calls(report);
    char first_bytes[bench::prologue_size];
    std::size_t got = std::min(source_size, sizeof first_bytes);
    read_all(calls, job.source, first_bytes, got);
    job.prologue_size = bench::mend_prologue(first_bytes, got, job.prologue);
    job.tail = source_size - got;

    chosen->second(job, calls);
    if (close(job.destination) != 0)
        fail("closing the destination");
    close(job.source);
    if (report)
        calls.print();
    return 0;
}
