/*
 * Runs commands as child processes, times them, compares what they wrote with bytes derived from
 * the source, and reads peak memory and system call totals. Timed runs go from time_interleaved,
 * by way of checked_run when each output is to be checked, to run_command and run, which puts
 * start and wait_for between two clock readings. Comparison happens after the clock has stopped.
 * The source must exist beforehand, and the destination is deleted before and after each timed run
 * so that the command creates it afresh. A failed setup call ends the program with status 2, a
 * command's wrong status or output with status 1.
 */
#include "common.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numeric>
#include <random>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {
namespace {

// Files are made and compared a block at a time, so that the measuring process stays small (a
// forked child starts with its parent's resident set).
constexpr std::size_t block = std::size_t{1} << 20;

// Loops because write may take only part of the data. A return of 0 is treated as a failure too,
// since retrying it could go on for ever.
void write_all(int fd, const char* data, std::size_t size, const std::string& what)
{
    while (size > 0) {
        ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            die("writing " + what);
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

// Reads up to `size` bytes at `offset`; fewer only at the end of the file.
std::size_t read_at(int fd, char* into, std::size_t size, std::size_t offset)
{
    std::size_t done = 0;
    while (done < size) {
        // pread leaves the descriptor's own offset alone, so one descriptor can be read at several
        // places in any order.
        ssize_t got = pread(fd, into + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        // An error ends the loop just as the end of the file does, so callers compare the returned
        // count with what they asked for.
        if (got <= 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

// The first bytes of the mended form of the source open on `fd` (of `size` bytes).
std::string mended_prologue(int fd, std::size_t size)
{
    // Short sources are allowed: one that ends within the head gives a shorter head and an empty
    // middle, and the size test keeps size - head_size from wrapping round.
    std::string head(std::min(size, head_size), '\0');
    head.resize(read_at(fd, head.data(), head.size(), 0));
    std::string middle(size > head_size ? std::min(size - head_size, middle_size) : 0, '\0');
    middle.resize(read_at(fd, middle.data(), middle.size(), head_size));
    return head + std::string(inserted_piece) + middle;
}

// True when `length` bytes of `a` from `a_at` equal those of `b` from `b_at`.
bool same_bytes(int a, std::size_t a_at, int b, std::size_t b_at, std::size_t length)
{
    // The two buffers are static, so they are allocated once and shared by all calls; the function
    // must not run in two threads at once.
    static std::vector<char> a_bytes(block), b_bytes(block);
    for (std::size_t done = 0; done < length;) {
        std::size_t part = std::min(block, length - done);
        // Both counts are checked before memcmp, so a short read counts as a difference and bytes
        // left from an earlier block are never compared.
        if (read_at(a, a_bytes.data(), part, a_at + done) != part ||
            read_at(b, b_bytes.data(), part, b_at + done) != part ||
            std::memcmp(a_bytes.data(), b_bytes.data(), part) != 0)
            return false;
        done += part;
    }
    return true;
}

// The pointers refer to the strings inside argv, which must stay alive and unchanged until the
// exec. The null at the end is what execvp stops at.
std::vector<char*> argument_vector(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    return args;
}

// Single quotes keep the shell from expanding spaces, $ or * in the path. The path itself must
// hold no single quote, which would end the quoting early.
std::string quoted(const std::string& path)
{
    return "'" + path + "'";
}

}  // namespace

// Prints the text for errno, so it belongs directly after the call that failed.
void die(const std::string& what)
{
    std::fprintf(stderr, "bench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

Descriptor::~Descriptor()
{
    // A failed open leaves a negative number here, and there is then nothing to close.
    if (fd_ >= 0)
        close(fd_);
}

void make_source(const std::string& path, std::size_t size)
{
    Descriptor out(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (out.get() < 0)
        die("creating " + path);
    std::vector<char> bytes(block);
    // The seed depends on the size alone, so equal sizes give equal files. An even size gives an
    // odd seed, which cannot be zero; a zero state would yield nothing but zeros.
    std::uint64_t state = size * 0x9E3779B97F4A7C15ULL + 1;
    for (std::size_t done = 0; done < size;) {
        // A whole block is filled even when less is needed: a 10000-byte source generates 1 MiB
        // and writes its first 10000 bytes.
        for (std::size_t i = 0; i < block; i += 8) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            std::memcpy(bytes.data() + i, &state, 8);
        }
        std::size_t part = std::min(block, size - done);
        write_all(out.get(), bytes.data(), part, path);
        done += part;
    }
}

void make_sparse_source(const std::string& path)
{
    Descriptor out(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    // The length is 16 bytes short of 2 GiB. ftruncate does not move the file offset, so the write
    // below still lands at the start and the rest remains a hole that reads as zeros.
    if (out.get() < 0 || ftruncate(out.get(), 0x7FFFFFF0LL) != 0)
        die("making the sparse source " + path);
    std::string head(4096, '\0');
    // 131 is odd, so any 256 neighbouring bytes all differ (the first are 7, 138, 13) and a
    // shifted copy of the head does not match.
    for (std::size_t i = 0; i < head.size(); ++i)
        head[i] = static_cast<char>(i * 131 + 7);
    write_all(out.get(), head.data(), head.size(), path);
}

// A file that cannot be examined gives 0, the same as an empty one; the checks below open their
// files first to tell the two apart.
std::size_t file_size(const std::string& path)
{
    struct stat status { };
    return stat(path.c_str(), &status) == 0 ? static_cast<std::size_t>(status.st_size) : 0;
}

bool output_is_right(const std::string& source_path, const std::string& output_path, Expect expect)
{
    Descriptor source(open(source_path.c_str(), O_RDONLY | O_CLOEXEC));
    Descriptor output(open(output_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.get() < 0 || output.get() < 0)
        return false;
    std::size_t size = file_size(source_path);
    if (expect == Expect::copy)
        return file_size(output_path) == size && same_bytes(source.get(), 0, output.get(), 0, size);
    // The length is compared first: this rejects surplus bytes at the end, which the comparisons
    // below would not reach, and spares reading a file of the wrong size.
    if (file_size(output_path) != mended_size(size))
        return false;
    std::string prologue = mended_prologue(source.get(), size);
    std::string got(prologue.size(), '\0');
    if (read_at(output.get(), got.data(), got.size(), 0) != got.size() || got != prologue)
        return false;
    // A source no longer than prologue_size has nothing after the prologue, and the subtraction
    // would wrap round. Beyond it the output is the source again, only at a different offset.
    return size <= prologue_size ||
        same_bytes(source.get(), prologue_size, output.get(), prologue.size(), size - prologue_size);
}

bool is_mended_prefix(const std::string& source_path, const std::string& output_path)
{
    Descriptor source(open(source_path.c_str(), O_RDONLY | O_CLOEXEC));
    Descriptor output(open(output_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.get() < 0 || output.get() < 0)
        return false;
    std::size_t size = file_size(source_path);
    std::size_t written = file_size(output_path);
    std::string prologue = mended_prologue(source.get(), size);
    std::string got(prologue.size(), '\0');
    // Both bounds are strict: an output that stopped within the prologue, or one that is already
    // complete, gives false. The first bound also keeps the last subtraction from wrapping round,
    // and the second keeps the comparison within the source.
    return written > prologue.size() && written < mended_size(size) &&
        read_at(output.get(), got.data(), got.size(), 0) == got.size() && got == prologue &&
        same_bytes(source.get(), prologue_size, output.get(), prologue.size(), written - prologue.size());
}

pid_t start(const std::vector<std::string>& argv, const std::string& output, Traced traced)
{
    // Built before the fork, so that the child has little left to do before its exec.
    std::vector<char*> args = argument_vector(argv);
    pid_t child = fork();
    if (child < 0)
        die("fork");
    if (child == 0) {
        int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        // _exit rather than exit, so that the child does not flush a copy of the parent's buffered
        // output. A failed setup or exec shows up as status 127, which count_syscalls looks for.
        if (out < 0 || in < 0)
            _exit(127);
        dup2(out, STDOUT_FILENO);
        dup2(in, STDIN_FILENO);
        // After this request a successful exec stops the child with SIGTRAP, which gives the
        // parent the chance to set its options before the program runs.
        if (traced == Traced::yes)
            ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return child;
}

int wait_for(pid_t child)
{
    int status = 0;
    // A signal that interrupts the wait is no result, so the wait is repeated.
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            die("waitpid");
    // A child ended by SIGINT, signal 2, gives 130.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Run run(const std::vector<std::string>& argv, const std::string& output)
{
    // The clock starts before the argument vector is built and the child forked, so the time also
    // covers opening the output, the exec and the process's end.
    auto begun = Clock::now();
    int status = wait_for(start(argv, output));
    return {std::chrono::duration<double>(Clock::now() - begun).count(), status};
}

double median(std::vector<double> values)
{
    return quantile(std::move(values), 0.5);
}

// Returns a measured value, without interpolation. For 41 values the median is index 20; for 4 it
// is lround(1.5) = 2, the upper of the middle two. The quarter of 15 values is lround(3.5) = 4.
// The values must not be empty, since size() - 1 would wrap round.
double quantile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    auto index = static_cast<std::size_t>(std::lround(fraction * static_cast<double>(values.size() - 1)));
    return values[std::min(index, values.size() - 1)];
}

std::vector<double> round_ratios(const std::vector<double>& times, const std::vector<double>& references)
{
    // Entries with the same index must come from the same round, as time_interleaved delivers
    // them. If one list is longer, its surplus is ignored.
    std::vector<double> ratios;
    for (std::size_t round = 0; round < std::min(times.size(), references.size()); ++round)
        ratios.push_back(times[round] / references[round]);
    return ratios;
}

// A child's ru_maxrss would count the memory of the process that forked it too, so the figure
// is read from /proc at the exit stop of a traced run.
long peak_memory_kib(const std::vector<std::string>& argv)
{
    pid_t child = start(argv, "/dev/null", Traced::yes);
    int status = 0;
    waitpid(child, &status, 0);  // stopped at the exec
    // Options can be set only while the child is stopped, hence after the first wait. This one
    // adds a stop just before the process ends, when its memory figures can still be read.
    ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACEEXIT);
    ptrace(PTRACE_CONT, child, nullptr, nullptr);
    long peak = -1;
    while (waitpid(child, &status, 0) == child && WIFSTOPPED(status)) {
        // The event number sits above the signal: SIGTRAP is 5 and the exit event 6, so the
        // shifted status is 0x605. An ordinary SIGTRAP stop gives 5 and does not match.
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            std::ifstream proc("/proc/" + std::to_string(child) + "/status");
            // VmHWM is the high-water mark of the resident set. The label has six characters, and
            // stol skips the blanks after it and stops before the unit.
            for (std::string line; std::getline(proc, line);)
                if (line.rfind("VmHWM:", 0) == 0)
                    peak = std::stol(line.substr(6));
        }
        // SIGTRAP comes from the tracing and is swallowed; other signals are handed on, so that
        // the program meets them as it would untraced.
        int pass = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
        ptrace(PTRACE_CONT, child, nullptr, pass);
    }
    return peak;
}

// strace writes its table to the log, apart from the program's own output. The log is deleted
// after reading, so its path must not name a file worth keeping.
long count_syscalls(const std::vector<std::string>& argv, const std::string& log)
{
    std::vector<std::string> traced = {"strace", "-f", "-c", "-o", log};
    traced.insert(traced.end(), argv.begin(), argv.end());
    if (run(traced).status == 127)
        return -1;
    std::ifstream in(log);
    std::string line, last;
    // Keeps the last matching line, because the sum stands below the rows of the single calls.
    while (std::getline(in, line))
        if (line.find("total") != std::string::npos)
            last = line;
    unlink(log.c_str());
    if (last.empty())
        return -1;
    // "100.00    0.000000           0        44         3 total": calls is the fourth field.
    std::istringstream fields(last);
    // Reading from the left works whether or not the table fills in its errors column, which comes
    // after the calls.
    std::string percent, seconds, usecs;
    long calls = -1;
    fields >> percent >> seconds >> usecs >> calls;
    return calls;
}

std::string file_system_name(const std::string& directory)
{
    struct statfs status { };
    if (statfs(directory.c_str(), &status) != 0)
        die("statfs " + directory);
    switch (status.f_type) {
    case EXT4_SUPER_MAGIC:
        return "ext4";
    case TMPFS_MAGIC:
        return "tmpfs";
    default:
        char text[32];
        std::snprintf(text, sizeof text, "fs 0x%lx", static_cast<unsigned long>(status.f_type));
        return text;
    }
}

std::string make_private_directory(const std::string& parent)
{
    // The result is ignored because the parent may exist already; if it could not be made, mkdtemp
    // fails and reports that.
    mkdir(parent.c_str(), 0755);
    std::string path = parent + "/charweld-bench-XXXXXX";
    // mkdtemp replaces the six X in place, so path holds the real name afterwards.
    if (mkdtemp(path.data()) == nullptr)
        die("making a directory in " + parent);
    return path;
}

// Removes one level only: a subdirectory is not unlinked, and rmdir then leaves the directory
// standing without a message.
void remove_private_directory(const std::string& directory)
{
    if (DIR* entries = opendir(directory.c_str())) {
        while (const dirent* entry = readdir(entries))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                unlink((directory + "/" + entry->d_name).c_str());
        closedir(entries);
    }
    rmdir(directory.c_str());
}

std::string milliseconds(double seconds)
{
    char text[32];
    // Two decimals below 10 ms and one from there on: 0.0042 gives 4.20 ms, 0.0123 gives 12.3 ms.
    std::snprintf(text, sizeof text, seconds < 0.01 ? "%.2f ms" : "%.1f ms", seconds * 1000);
    return text;
}

std::string load_average()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

Run checked_run(const Command& command, const std::string& source, const std::string& destination)
{
    // Without this a command would truncate and reuse an old file, which costs a different amount
    // of time than creating one.
    unlink(destination.c_str());
    Run result = run_command(command, source, destination);
    if (result.status != command.success_status) {
        std::printf("%s ended with status %d on %s\n", command.name.c_str(), result.status, source.c_str());
        std::exit(1);
    }
    if (!output_is_right(source, destination, command.expect)) {
        std::printf("%s gave a wrong result for %s\n", command.name.c_str(), source.c_str());
        std::exit(1);
    }
    return result;
}

std::vector<std::vector<double>> time_interleaved(const std::vector<Command>& commands,
    const std::string& source, const std::string& work, int rounds, Checks checks)
{
    std::string destination = work + "/out";
    // This untimed pass also finds a command that fails or writes wrong bytes before the long
    // measurement begins.
    for (const auto& command : commands) {
        checked_run(command, source, destination);
        unlink(destination.c_str());
    }
    std::vector<std::vector<double>> times(commands.size());
    std::vector<std::size_t> order(commands.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::mt19937 shuffler(1);  // the same orders in every measurement
    for (int round = 0; round < rounds; ++round) {
        // Shuffles the order left by the round before, with one generator throughout, so the
        // orders differ between rounds yet repeat from run to run.
        std::shuffle(order.begin(), order.end(), shuffler);
        for (std::size_t which : order) {
            const Command& command = commands[which];
            if (checks == Checks::every_run) {
                // Filed by the command's index, not its turn, so entry r of each list belongs to
                // round r whatever the order was.
                times[which].push_back(checked_run(command, source, destination).seconds);
            } else {
                // In this mode only the status is checked, and the output is not read back between
                // timed runs.
                unlink(destination.c_str());
                Run result = run_command(command, source, destination);
                if (result.status != command.success_status) {
                    std::printf("%s ended with status %d\n", command.name.c_str(), result.status);
                    std::exit(1);
                }
                times[which].push_back(result.seconds);
            }
            unlink(destination.c_str());
        }
    }
    return times;
}

// Handles three kinds of command: one whose standard output is the destination, one that opens the
// destination itself, and one that also prints the seconds to deduct.
Run run_command(const Command& command, const std::string& source, const std::string& destination)
{
    std::vector<std::string> argv = command.argv(source, destination);
    if (command.writes_standard_output)
        return run(argv, destination);
    if (!command.reports_overhead)
        return run(argv);
    std::string report = destination + ".overhead";
    Run result = run(argv, report);
    std::ifstream in(report);
    // An empty or absent report leaves -1 standing. The run is then marked failed with status 1,
    // so that an uncorrected time is not taken for a result.
    double overhead = -1;
    in >> overhead;
    unlink(report.c_str());
    if (overhead < 0)
        result.status = 1;
    else
        result.seconds -= overhead;
    return result;
}

Command charweld_command(const std::string& charweld)
{
    // The path is captured by value, because the command outlives the reference passed in.
    return {"charweld",
        [charweld](auto& s, auto& d) {
            return std::vector<std::string>{charweld, s, d};
        },
        Expect::mend, 255};
}

std::vector<Command> reference_commands(const std::string& write_floor)
{
    Command cp{"cp", [](auto& s, auto& d) { return std::vector<std::string>{"cp", s, d}; }, Expect::copy};
    Command cat{"cat", [](auto& s, auto&) { return std::vector<std::string>{"cat", s}; }, Expect::copy};
    cat.writes_standard_output = true;
    Command dd{"dd 1M",
        [](auto& s, auto& d) {
            return std::vector<std::string>{"dd", "if=" + s, "of=" + d, "bs=1M", "status=none"};
        },
        Expect::copy};
    Command floor{"floor",
        [write_floor](auto& s, auto& d) {
            return std::vector<std::string>{write_floor, s, d};
        },
        Expect::mend};
    floor.reports_overhead = true;
    // The floor has to stay last: the benchmark's main inserts the pipeline just before the final
    // entry.
    return {cp, cat, dd, floor};
}

Command pipeline_command()
{
    return {"pipeline",
        [](auto& s, auto& d) {
            // The source's bytes 0 to 79 come first, then 10 inserted bytes, then bytes 80 to 117,
            // then everything from offset 220, as tail counts from 1. That drops 102 bytes and
            // adds 10, so 10000 bytes become 9908. The doubled backslashes leave the escapes for
            // printf to interpret.
            std::string script = "{ head -c 80 " + quoted(s) + "; printf 'ational\\r\\n\\032'; tail -c +81 " +
                quoted(s) + " | head -c 38; tail -c +221 " + quoted(s) + "; } > " + quoted(d);
            return std::vector<std::string>{"sh", "-c", script};
        },
        Expect::mend};
}

}  // namespace bench
