// Helpers for the tests: temporary directories, fixtures, and running the built binary.
#pragma once

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace charweld::test {

inline constexpr const char* binary = CHARWELD_BINARY;

// Every deadline a test keeps is this many times what the plain build needs, as CTest's time
// limits are: the sanitizer and emulated builds run several times slower.
inline constexpr int timeout_factor = CHARWELD_TIMEOUT_FACTOR;
template <typename Duration> constexpr Duration scaled(Duration limit)
{
    return limit * timeout_factor;
}
// The same for timeout(1): whole seconds, as text.
inline std::string scaled_seconds(int seconds)
{
    return std::to_string(seconds * timeout_factor);
}

// The CPUs this process may run on (its affinity, which taskset and a CI runner's cgroup narrow),
// for work that goes on in several processes at once.
unsigned usable_cpus();

// The banner line that every run prints.
inline const std::string banner = "CHARWELD     Rev 1.1\r\n";

// The piece the mend puts after the first 80 bytes of the source.
inline const std::string inserted_piece("ational\r\n\x1a", 10);

// A directory that lives as long as the test, open to every user (so that an unprivileged
// child can work in it), removed with everything in it at the end. It is made in the temporary
// area ($TMPDIR, else /tmp), or in `base`.
class TempDir {
public:
    TempDir();
    explicit TempDir(const std::string& base);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    void write(const std::string& name, const std::string& bytes, int mode = 0644) const;
    [[nodiscard]] std::optional<std::string> read(const std::string& name) const;
    void make_directory(const std::string& name, int mode = 0777) const;

private:
    std::string path_;
};

// The whole content of a file, or nothing when it cannot be read.
std::optional<std::string> read_file(const std::string& path);

// Whether `file` is there and is the start of `whole`.
bool is_prefix(const std::optional<std::string>& file, const std::string& whole);

// Bytes of every value in a fixed pseudo-random order.
std::string pattern(std::size_t size, unsigned seed = 1);

// What the mend of `source` must give, computed piece by piece from the layout.
std::string mended(const std::string& source);

struct Outcome {
    std::string output;  // standard output
    int status = -1;     // exit status, or -1 when a signal ended the process
    int signal = 0;
};

struct RunOptions {
    std::string directory;           // the current directory of the run
    bool unprivileged = false;       // run as nobody (65534) when we are root
    int user = -1;                   // or run as this user, in the group `group` (else its own
    int group = -1;                  // number) and no other, when we are root
    long file_size_limit = -1;       // RLIMIT_FSIZE in bytes, -1 for none
    std::function<void()> in_child;  // last preparation in the child, before exec
    std::string output_to;           // a file for standard output instead of the pipe, or
                                     // "closed" to start with standard output closed
};

Outcome run_charweld(const std::vector<std::string>& args, const RunOptions& options);

// Runs any program the same way; argv[0] is looked up in PATH.
Outcome run_program(const std::vector<std::string>& argv, const RunOptions& options);

// How a child is started: its standard descriptors (a descriptor of the test's, `null` for
// /dev/null, `inherited` for the test's own), its current directory, its process group, and the
// last preparation before its exec. Descriptors handed in are best opened close-on-exec.
struct ChildSetup {
    static constexpr int null = -1;
    static constexpr int inherited = -2;
    int input = null;
    int output = null;
    int errors = inherited;
    std::string log;                 // a file made anew for standard output and error, if named
    std::string directory;           // "" for the test's own
    bool own_group = false;          // a process group of its own, killed with all it started
    bool dies_with_test = false;     // killed when the test's process dies
    std::function<void()> in_child;  // in the child, after the above, before the exec
};

// A program started from the test (argv[0] looked up in PATH); killed, with its group where it
// has one, and reaped when the object goes, if it has not ended by then. A child that cannot
// enter its directory ends with 120, one whose exec fails with 122.
class Child {
public:
    Child(const std::vector<std::string>& argv, const ChildSetup& setup);
    ~Child() { kill_all(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Whether it has ended (its status then in `status` and `signal`), without waiting.
    bool ended();
    // Whether it ended within `limit`; killed when it did not.
    bool ended_within(std::chrono::milliseconds limit);
    // Waits for its end, however long it takes.
    void wait();
    // Sends `sent` (to its group where it has one) and waits for its end.
    void kill_all(int sent = SIGKILL);
    [[nodiscard]] pid_t pid() const { return pid_; }  // still its number once it has ended

    int status = -1;  // the exit status, or -1 while it runs or where a signal ended it
    int signal = 0;   // the signal that ended it

private:
    void ended_as(int wait_status);

    pid_t pid_ = -1;  // kept once it has ended, never -1 while the object lives
    bool group_ = false;
    bool running_ = false;  // started and not yet reaped
};

// A program in a process group of its own, standard input and output on /dev/null, in
// `directory`, killed when the test's process dies.
class Background : public Child {
public:
    Background(const std::vector<std::string>& argv, const std::string& directory)
        : Child(argv, {.directory = directory, .own_group = true, .dies_with_test = true})
    {
    }
};

// The command line of charweld on `args`.
std::vector<std::string> charweld_argv(const std::vector<std::string>& args);

// Standard output of a run that reaches the mend with these names as the console shows them.
std::string progress_output(const std::string& source, const std::string& destination);

// The report line of a failure, with the empty line before it when the output is at a line start;
// a message or an address that the README's tables do not name fails the test.
std::string report(const std::string& message, const std::string& step);

// A name as the console shows it: a to z raised, every other byte as it is.
std::string upper_case(std::string text);

// The file a same-name mend goes through, in the current directory of the run.
inline const std::string temporary = "TEMP.#$%";

// The lines that tell a failed delete or rename at the end of a same-name mend; `shown` is the
// second name as the console shows it.
std::string cannot_delete_line(const std::string& shown);
std::string cannot_rename_line(const std::string& shown);

// The lines of a same-name mend of `name` that left the font as it was.
std::string kept_output(const std::string& name);

// ---- a run as a row of a table ----

// A file of a row before the run. A name ending in '/' is a directory; its mode is set once
// every file of the row is in place, so that a read-only directory can hold files.
struct FileBefore {
    std::string name;
    std::string bytes;
    int mode = -1;  // -1: 0644 for a file, 0777 for a directory
};

// A file of a row after the run: its bytes, or `must_not_exist`.
struct FileAfter {
    std::string name;
    std::optional<std::string> bytes;
};
inline constexpr std::nullopt_t must_not_exist = std::nullopt;

struct Row {
    std::string title;
    std::vector<FileBefore> before;
    std::vector<std::string> args;
    std::string output;  // the whole standard output; the status is always 255
    std::vector<FileAfter> after;
    RunOptions options;  // no directory: the run starts in the row's directory
    // Anything the files cannot say (links, FIFOs), made after them.
    std::function<void(const TempDir&)> setup = nullptr;
};

// Runs charweld for the row in a directory of its own (or in `dir`), and reports in one
// failure everything that differs: the command, the status, and the first differing offset of
// the output and of each file.
void check_row(const Row& row);
void check_row(const TempDir& dir, const Row& row);

// A row whose run ends with the report of `message` at `step`, after the progress line of its
// first two arguments.
struct Failing {
    Row row;
    std::string message;
    std::string step;
};

void check_failing(const Failing& failing, const TempDir* dir = nullptr);

// The source the rows of failures name: "s", whose bytes every failure keeps.
inline const std::string source_bytes = pattern(1500, 7);
inline const FileBefore source_file{"s", source_bytes};
inline const FileAfter source_kept{"s", source_bytes};

// A shell line run with a hard deadline: a run that hangs is killed and fails the test.
Outcome shell(const std::string& line, const std::string& directory);

// ---- runs under strace ----

// Whether strace runs here; a test that needs it fails at once without it, saying what it needs
// ("needs strace (Debian: apt-get install strace)").
bool have_strace();

// strace with its log in `log`, then `rest`: its options and the command to trace.
std::vector<std::string> under_strace(const std::string& log, const std::vector<std::string>& rest);

// The same with no log, under a hard deadline of `seconds` (scaled for slow builds): strace and
// the run it traces are killed when it is over.
std::vector<std::string> under_strace_for(int seconds, const std::vector<std::string>& rest);

// What a test needs that only root has: mounts of its own (loop devices, FUSE), files given to
// other owners, another user to run as. Run as root, nothing; otherwise one sentence that names
// the need, for the test to fail with at once, rather than further on with what the missing
// right makes of its checks (a refused chown, "another" user who is the test's own).
std::string lacking_root(const std::string& need);

// The first line of a test that needs root: without it the test fails, saying what it needs.
#define CHARWELD_NEEDS_ROOT(need)                                                                            \
    do {                                                                                                     \
        if (const std::string lacking = ::charweld::test::lacking_root(need); !lacking.empty())              \
            GTEST_FAIL() << lacking;                                                                         \
    } while (false)

// The mount namespace of this test process becomes its own, so that mounts made by the test
// vanish with it. Gives nothing when done, else what failed and what the tests need for it.
std::string private_mounts();

// An image on a loop device of its own, mounted at `target` for the object's life (in a mount
// namespace of the test's own, see private_mounts). The device clears itself once the mount and
// this object let go of it, even when the test dies. `failure()` says what went wrong, if anything.
class LoopMount {
public:
    LoopMount(const std::string& image, const std::string& target, const std::string& type,
        unsigned long flags, const std::string& options);
    ~LoopMount() { unmount(); }
    LoopMount(const LoopMount&) = delete;
    LoopMount& operator=(const LoopMount&) = delete;

    [[nodiscard]] const std::string& failure() const { return failure_; }
    void unmount();

private:
    std::string target_;
    std::string path_;
    int device_ = -1;
    bool mounted_ = false;
    std::string failure_;
};

// A fresh ext4 (or ext2, ext3) of `size` bytes (a sparse image in `image_directory`), mounted on
// `target` for the object's life: for a test that needs what that file system does, wherever the
// checkout lies. Needs private_mounts() first; `failure()` says what is missing.
class FreshFileSystem {
public:
    FreshFileSystem(const std::string& image_directory, const std::string& target, long long size,
        const std::string& type = "ext4");

    [[nodiscard]] const std::string& failure() const { return failure_; }

private:
    std::string failure_;
    std::optional<LoopMount> mount_;
};

}  // namespace charweld::test
