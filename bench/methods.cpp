// The methods measurement: ways of copying the mend's tail, side by side with charweld, cp, cat,
// dd with 1 MiB blocks and the write floor. Each method is a whole process (the static
// copy_method helper, given the method), timed as cp is timed, in one interleaved run per size
// and file system. Every run writes a new file; outputs are checked byte for byte: every run's up
// to 64 MiB, and at 512 MiB (where a check takes about as long as a run) those of two untimed
// runs of each command.
//
// Per file system it prints each command's median time and its ratio to cp's at every size, its
// peak resident memory (the largest over the sizes), and for the largest size: the most bytes
// one kernel call of the method moved and the longest one such call took (a break is seen only
// between two calls), and what the output holds on the file system beyond its size: st_blocks *
// 512 less the size rounded up to 4 KiB, and the bytes of extents past that rounded size where
// the file system lists extents (FIEMAP).
//
// Usage: methods CHARWELD WRITE_FLOOR COPY_METHOD DIRECTORY...
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common.h"

namespace {

using namespace bench;

constexpr std::array<Size, 4> sizes = {{
    {"10 KB", std::size_t{10000}, 21},
    {"1 MiB", std::size_t{1} << 20, 21},
    {"64 MiB", std::size_t{64} << 20, 15},
    {"512 MiB", std::size_t{512} << 20, 15},
}};

constexpr std::size_t kib = 1024;
constexpr std::size_t mib = kib * kib;

// A row of the table: a command, and for a method the helper's arguments before the files.
struct Row {
    Command command;
    std::vector<std::string> method;
};

std::size_t largest_pipe()
{
    std::ifstream in("/proc/sys/fs/pipe-max-size");
    std::size_t size = 0;
    in >> size;
    return size;
}

std::vector<Row> table_rows(
    const std::string& charweld, const std::string& write_floor, const std::string& helper)
{
    std::vector<Row> rows;
    rows.push_back({charweld_command(charweld), {}});
    for (auto& command : reference_commands(write_floor))
        rows.push_back({std::move(command), {}});

    auto method = [&](std::string name, std::vector<std::string> arguments) {
        Command command{std::move(name),
            [helper, arguments](auto& s, auto& d) {
                std::vector<std::string> argv = {helper};
                argv.insert(argv.end(), arguments.begin(), arguments.end());
                argv.push_back(s);
                argv.push_back(d);
                return argv;
            },
            Expect::mend};
        rows.push_back({std::move(command), std::move(arguments)});
    };
    auto bytes = [](std::size_t count) { return std::to_string(count); };
    method("read/write 128 KiB", {"read-write", bytes(128 * kib)});
    method("read/write 1 MiB", {"read-write", bytes(mib)});
    method("read/write 4 MiB", {"read-write", bytes(4 * mib)});
    method("ftruncate + pwrite 1 MiB", {"--truncate", "read-write", bytes(mib)});
    method("copy_file_range 8 MiB", {"copy-file-range", bytes(8 * mib)});
    method("copy_file_range whole", {"copy-file-range", "0"});
    method("sendfile 8 MiB", {"sendfile", bytes(8 * mib)});
    method("splice, 64 KiB pipe", {"splice", bytes(64 * kib)});
    method("splice, 1 MiB pipe", {"splice", bytes(mib)});
    if (largest_pipe() != mib)
        method("splice, largest pipe", {"splice", "0"});
    method("mmap 1 MiB windows + write", {"mmap", bytes(mib)});
    method("mmap whole + write", {"mmap", "0"});
    // The two fastest methods with bounded calls, in earlier runs of this measurement, and the
    // kernel copy, with the destination given its final size first.
    method("fallocate + splice, 1 MiB pipe", {"--fallocate", "splice", bytes(mib)});
    method("fallocate + mmap 1 MiB windows", {"--fallocate", "mmap", bytes(mib)});
    method("fallocate + copy_file_range 8 MiB", {"--fallocate", "copy-file-range", bytes(8 * mib)});
    // What more cores would buy (a mend has one thread): the destination's writes are one at a
    // time on both file systems, the reads and the page faults of a mapping are not.
    method("2 threads pread/pwrite 1 MiB", {"--threads", "2", "pread-pwrite", bytes(mib)});
    method("4 threads pread/pwrite 1 MiB", {"--threads", "4", "pread-pwrite", bytes(mib)});
    method("read-ahead thread, 3 x 1 MiB", {"read-ahead", bytes(mib)});
    method("read-ahead thread, 3 x 256 KiB", {"read-ahead", bytes(256 * kib)});
    method("mmap destination 1 MiB, 1 thread", {"mmap-destination", bytes(mib)});
    method("mmap destination 1 MiB, 4 threads", {"--threads", "4", "mmap-destination", bytes(mib)});
    return rows;
}

// What one row measured at every size, and at the largest.
struct Figures {
    std::array<double, sizes.size()> median{};
    long peak_kib = -1;
    std::string largest_call = "-";
    std::string longest_call = "-";
    std::string beyond_size = "-";
    std::string past_end = "-";
};

std::string amount(std::size_t bytes)
{
    if (bytes >= mib && bytes % mib == 0)
        return std::to_string(bytes / mib) + " MiB";
    if (bytes >= kib && bytes % kib == 0)
        return std::to_string(bytes / kib) + " KiB";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / mib);
    return text;
}

std::size_t rounded_up(std::size_t size, std::size_t unit)
{
    return (size + unit - 1) / unit * unit;
}

// The bytes of extents at or past `from`, or -1 where the file system lists no extents.
long long extents_past(int fd, std::size_t from)
{
    constexpr unsigned batch = 64;
    std::vector<char> space(sizeof(fiemap) + batch * sizeof(fiemap_extent));
    long long past = 0;
    for (std::uint64_t start = from;;) {
        std::fill(space.begin(), space.end(), '\0');
        auto* map = reinterpret_cast<fiemap*>(space.data());
        map->fm_start = start;
        map->fm_length = FIEMAP_MAX_OFFSET - start;
        map->fm_extent_count = batch;
        if (ioctl(fd, FS_IOC_FIEMAP, map) != 0)
            return -1;
        if (map->fm_mapped_extents == 0)
            return past;
        for (unsigned k = 0; k < map->fm_mapped_extents; ++k) {
            const fiemap_extent& extent = map->fm_extents[k];
            std::uint64_t end = extent.fe_logical + extent.fe_length;
            if (end > from)
                past += static_cast<long long>(end - std::max<std::uint64_t>(extent.fe_logical, from));
            start = end;
            if (extent.fe_flags & FIEMAP_EXTENT_LAST)
                return past;
        }
    }
}

// Fills in what the file holds beyond its size.
void note_allocation(const std::string& path, Figures& figures)
{
    Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status { };
    if (file.get() < 0 || fstat(file.get(), &status) != 0)
        die("examining " + path);
    std::size_t rounded = rounded_up(static_cast<std::size_t>(status.st_size), 4 * kib);
    long long beyond = static_cast<long long>(status.st_blocks) * 512 - static_cast<long long>(rounded);
    figures.beyond_size = std::to_string(beyond / 1024) + " KiB";
    long long past = extents_past(file.get(), rounded);
    figures.past_end = past < 0 ? "-" : std::to_string(past / 1024) + " KiB";
}

// Runs the helper once more with --report into a new file (checked too) and takes its figures.
void note_calls(const Row& row, const std::string& source, const std::string& destination, Figures& figures)
{
    std::vector<std::string> argv = row.command.argv(source, destination);
    argv.insert(argv.begin() + 1, "--report");
    std::string report = destination + ".report";
    unlink(destination.c_str());
    if (run(argv, report).status != 0 || !output_is_right(source, destination, Expect::mend)) {
        std::printf("the reporting run of %s failed or gave a wrong result\n", row.command.name.c_str());
        std::exit(1);
    }
    std::ifstream in(report);
    std::size_t largest = 0, calls = 0;
    double longest = 0;
    if (!(in >> largest >> longest >> calls))
        die("reading the report of " + row.command.name);
    unlink(report.c_str());
    figures.largest_call = amount(largest);
    figures.longest_call = milliseconds(longest);
}

// A reservation that the copy does not use up: fallocate(FALLOC_FL_KEEP_SIZE) 1 MiB more than
// is then written; what the closed file holds beyond its size, and after ftruncate to its size.
void print_unused_reservation(const std::string& work)
{
    std::string path = work + "/reserved";
    Figures reserved, cut;
    {
        Descriptor file(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        std::vector<char> bytes(mib, 'x');
        if (file.get() < 0 || fallocate(file.get(), FALLOC_FL_KEEP_SIZE, 0, 2 * mib) != 0 ||
            write(file.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            die("reserving and writing " + path);
    }
    note_allocation(path, reserved);
    if (truncate(path.c_str(), mib) != 0)
        die("cutting " + path);
    note_allocation(path, cut);
    unlink(path.c_str());
    std::printf("fallocate(KEEP_SIZE) of 2 MiB, 1 MiB written, closed: st_blocks * 512 - size = %s, "
                "extents past the size: %s;\nthen ftruncate to 1 MiB: %s, %s\n",
        reserved.beyond_size.c_str(), reserved.past_end.c_str(), cut.beyond_size.c_str(),
        cut.past_end.c_str());
}

void measure(const std::vector<Row>& rows, const std::string& directory)
{
    std::string work = make_private_directory(directory);
    std::string file_system = file_system_name(work);
    std::printf("%s, in %s (load average %s)\n", file_system.c_str(), work.c_str(), load_average().c_str());
    std::fflush(stdout);

    std::vector<Command> commands;
    commands.reserve(rows.size());
    for (const auto& row : rows)
        commands.push_back(row.command);
    std::vector<Figures> figures(rows.size());
    std::string source = work + "/source.fnt";
    std::string destination = work + "/out";
    for (std::size_t index = 0; index < sizes.size(); ++index) {
        const Size& size = sizes[index];
        std::fprintf(stderr, "  %s: %s...\n", file_system.c_str(), size.label);
        make_source(source, size.bytes);
        bool largest = index + 1 == sizes.size();
        auto times = time_interleaved(
            commands, source, work, size.rounds, largest ? Checks::first_run : Checks::every_run);
        for (std::size_t k = 0; k < rows.size(); ++k)
            figures[k].median[index] = median(times[k]);
        // Peak memory, and at the largest size the calls and the allocation, each from a run of
        // its own (traced or reporting), outside the timed ones.
        for (std::size_t k = 0; k < rows.size(); ++k) {
            const Row& row = rows[k];
            Figures& figure = figures[k];
            unlink(destination.c_str());
            figure.peak_kib =
                std::max(figure.peak_kib, peak_memory_kib(row.command.argv(source, destination)));
            unlink(destination.c_str());
            if (largest) {
                if (row.method.empty())
                    checked_run(row.command, source, destination);
                else
                    note_calls(row, source, destination, figure);
                note_allocation(destination, figure);
                unlink(destination.c_str());
            }
        }
        unlink(source.c_str());
    }

    std::printf("%-34s", "");
    for (const Size& size : sizes)
        std::printf(" %16s", size.label);
    std::printf("  %10s  %-12s %-9s %-10s %s\n", "peak", "largest call", "longest", "st_blocks", "extents");
    std::printf("%-34s", "command");
    for (std::size_t k = 0; k < sizes.size(); ++k)
        std::printf(" %10s %5s", "ms", "/cp");
    std::printf("  %10s  %-12s %-9s %-10s %s\n", "memory", "(512 MiB)", "call", "- size", "past size");
    const Figures& cp =
        figures[static_cast<std::size_t>(std::find_if(rows.begin(), rows.end(), [](const Row& row) {
            return row.command.name == "cp";
        }) - rows.begin())];
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const Figures& figure = figures[k];
        std::printf("%-34s", rows[k].command.name.c_str());
        for (std::size_t index = 0; index < sizes.size(); ++index)
            std::printf(" %10s %5.2f", milliseconds(figure.median[index]).c_str(),
                figure.median[index] / cp.median[index]);
        std::printf("  %6.2f MiB  %-12s %-9s %-10s %s\n", static_cast<double>(figure.peak_kib) / 1024,
            figure.largest_call.c_str(), figure.longest_call.c_str(), figure.beyond_size.c_str(),
            figure.past_end.c_str());
    }
    print_unused_reservation(work);
    std::printf("load average at the end: %s\n\n", load_average().c_str());
    std::fflush(stdout);
    remove_private_directory(work);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: methods CHARWELD WRITE_FLOOR COPY_METHOD DIRECTORY...\n");
        return 2;
    }
    std::vector<Row> rows = table_rows(argv[1], argv[2], argv[3]);
    std::printf(
        "ways of copying the mend's tail: whole-process wall times, medians of interleaved runs\n"
        "(%d to %d a command), warm page cache; /cp is the ratio to cp's median in the same run.\n"
        "Every method is the static helper given the method. pipe-max-size is %s%s\n"
        "Outputs are checked byte for byte: every run's up to 64 MiB, two untimed runs' at 512 MiB.\n"
        "st_blocks - size: st_blocks * 512 less the size rounded up to 4 KiB (on ext4 a file in more\n"
        "than four extents also holds a 4 KiB extent-tree block, a file not yet allocated none yet);\n"
        "extents past size: what FIEMAP lists past the rounded size.\n\n",
        sizes.back().rounds, sizes.front().rounds, amount(largest_pipe()).c_str(),
        largest_pipe() == mib ? ":\nthe 1 MiB pipe is the largest allowed." : ".");
    for (int k = 4; k < argc; ++k)
        measure(rows, argv[k]);
    return 0;
}
