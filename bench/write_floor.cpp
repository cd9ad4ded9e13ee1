// The write floor: what writing the mended bytes alone costs, with no reading while the clock
// runs. The helper reads the mended form of the source into a prefaulted buffer of the output's
// size, creates the destination, writes the buffer to it 1 MiB a call, closes it and unmaps the
// buffer. (1 MiB calls, because a single write of hundreds of MiB can take several times as
// long: measured on ext4, 512 MiB in one call against 1 MiB calls.) It prints, in seconds, the time it spent
// on the buffer (mapping, filling, unmapping), which the benchmark takes off the whole process's time: what
// remains is a process start, the create, the write, the close and the exit.
//
// Usage: write_floor SOURCE DESTINATION
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "layout.h"

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "write_floor: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

double now()
{
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) * 1e-9;
}

// Reads `size` bytes at `offset`, or fails.
void read_exactly(int fd, char* into, std::size_t size, off_t offset)
{
    while (size > 0) {
        ssize_t got = pread(fd, into, size, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            fail("reading the source");
        into += got;
        offset += got;
        size -= static_cast<std::size_t>(got);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: write_floor SOURCE DESTINATION\n");
        return 2;
    }

    double fill_start = now();
    int source = open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat status { };
    if (source < 0 || fstat(source, &status) != 0)
        fail("opening the source");
    auto source_size = static_cast<std::size_t>(status.st_size);
    std::size_t size = bench::mended_size(source_size);
    void* mapped =
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (mapped == MAP_FAILED)
        fail("mapping the buffer");
    auto* buffer = static_cast<char*>(mapped);
    char first[bench::prologue_size];
    std::size_t got = source_size < sizeof first ? source_size : sizeof first;
    read_exactly(source, first, got, 0);
    std::size_t prologue = bench::mend_prologue(first, got, buffer);
    if (size > prologue)
        read_exactly(source, buffer + prologue, size - prologue, bench::prologue_size);
    close(source);
    double fill_end = now();

    int destination = open(argv[2], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (destination < 0)
        fail("creating the destination");
    constexpr std::size_t call_size = std::size_t{1} << 20;
    for (std::size_t done = 0; done < size;) {
        ssize_t written = write(destination, buffer + done, std::min(call_size, size - done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            fail("writing the destination");
        done += static_cast<std::size_t>(written);
    }
    if (close(destination) != 0)
        fail("closing the destination");

    double unmap_start = now();
    munmap(mapped, size);
    double unmap_end = now();
    std::printf("%.9f\n", (fill_end - fill_start) + (unmap_end - unmap_start));
    return 0;
}
