// What the benchmark and the methods measurement share: the sources, the byte-for-byte check of
// an output, whole-process runs in interleaved rounds, medians, peak memory, system call counts,
// the file system of a directory, and the reference commands (cp, cat, dd, the shell pipeline,
// the write floor).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "layout.h"

namespace bench {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what);

// Closes the descriptor it holds.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) { }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor();
    int get() const { return fd_; }

private:
    int fd_;
};

struct Size {
    const char* label;
    std::size_t bytes;
    int rounds;
};

// Writes `size` pseudo-random bytes, a block at a time.
void make_source(const std::string& path, std::size_t size);

// A 2 GiB sparse source (only its first page holds data), for the break.
void make_sparse_source(const std::string& path);

std::size_t file_size(const std::string& path);

// The output is the source copied, or mended.
enum class Expect { copy, mend };

// True when the output holds exactly the bytes it should.
bool output_is_right(const std::string& source, const std::string& output, Expect expect);

// True when `output` is a beginning of the mended `source`, and shorter than all of it.
bool is_mended_prefix(const std::string& source, const std::string& output);

struct Run {
    double seconds = 0;
    int status = 0;
};

// Starts argv (looked up in PATH) with standard output sent to `output` and standard input from
// /dev/null; `traced`: stopped at its exec for the caller to trace.
enum class Traced { no, yes };
pid_t start(const std::vector<std::string>& argv, const std::string& output = "/dev/null",
    Traced traced = Traced::no);

// Waits for a child, and gives its exit status (128 and the signal for one a signal ended).
int wait_for(pid_t child);

// Runs argv as `start` does; the time is the whole process's, from the fork to the end of the
// wait.
Run run(const std::vector<std::string>& argv, const std::string& output = "/dev/null");

double median(std::vector<double> values);

// The value below which `fraction` of them lie (the nearest rank).
double quantile(std::vector<double> values, double fraction);

// Round by round, one command's time over another's: the runs of one round follow each other,
// so their ratio shows how far the machine's moods move it.
std::vector<double> round_ratios(const std::vector<double>& times, const std::vector<double>& references);

// The peak resident memory of the program itself in KiB (read at its exit), or -1.
long peak_memory_kib(const std::vector<std::string>& argv);

// The system call total of strace -f -c for one run, or -1 without strace.
long count_syscalls(const std::vector<std::string>& argv, const std::string& log);

// "ext4", "tmpfs", or the file system's magic number.
std::string file_system_name(const std::string& directory);

// A new directory inside `parent`, and its removal with the files in it.
std::string make_private_directory(const std::string& parent);
void remove_private_directory(const std::string& directory);

std::string milliseconds(double seconds);
std::string load_average();

// A command that writes a new destination from a source.
struct Command {
    std::string name;
    std::function<std::vector<std::string>(const std::string& source, const std::string& destination)> argv;
    Expect expect;
    int success_status = 0;               // charweld's is 255
    bool writes_standard_output = false;  // the destination is its standard output (cat)
    bool reports_overhead = false;        // it prints seconds to take off its time (the floor)
};

// One run of the command, timed as a whole process.
Run run_command(const Command& command, const std::string& source, const std::string& destination);

// Runs the command into a new `destination` and checks its status and every byte of its output;
// ends the program when either is wrong. Leaves the output in place.
Run checked_run(const Command& command, const std::string& source, const std::string& destination);

// Which outputs of the timed runs are checked (the untimed first run of each command always is).
enum class Checks { every_run, first_run };

// Runs every command once untimed, its output checked (which also warms the cache), then
// `rounds` rounds of all of them, each round in a new shuffled order, so that no command always
// follows the same one (and pays for what that one left to the kernel). Each run writes a new
// file, which is deleted after the run. Returns each command's times, in the order of `commands`.
std::vector<std::vector<double>> time_interleaved(const std::vector<Command>& commands,
    const std::string& source, const std::string& work, int rounds, Checks checks = Checks::every_run);

// cp, cat, dd with 1 MiB blocks, and the write floor: the helper writes the mended bytes from a
// buffer it filled and prefaulted beforehand, and its time is the whole process's less what it
// reports for filling and unmapping that buffer.
std::vector<Command> reference_commands(const std::string& write_floor);

// charweld itself: `charweld SOURCE DESTINATION`, which ends with status 255.
Command charweld_command(const std::string& charweld);

// { head -c 80 S; printf 'ational\r\n\032'; tail -c +81 S | head -c 38; tail -c +221 S; } > D
Command pipeline_command();

}  // namespace bench
