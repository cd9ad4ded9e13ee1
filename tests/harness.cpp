#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "documented.h"

namespace charweld::test {
namespace {

// The tests send the break signals and count on their arriving. A test program started with
// them ignored or blocked (a job that a script put in the background ignores SIGINT and
// SIGQUIT, nohup ignores SIGHUP) would keep them so, and pass the ignoring on to every run it
// starts, in which charweld rightly leaves them ignored: every test program starts with them
// as they are by default.
const bool signals_as_by_default = [] {
    // The constant exists for the effects of its initializer, which runs with the other static
    // ones. Both an ignored signal and a blocked one survive exec, so both have to be undone here.
    for (int signal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP})
        std::signal(signal, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    // An empty set with SIG_SETMASK unblocks every signal, not only the four above.
    return sigprocmask(SIG_SETMASK, &none, nullptr) == 0;
}();

void remove_tree(const std::string& path)
{
    // A directory that a test made read-only would stop rm for an ordinary user, so the rights
    // come back first. The quotes keep spaces together; the path itself must hold no single quote.
    std::string command = "chmod -R u+rwx '" + path + "' 2>/dev/null; rm -rf '" + path + "'";
    if (std::system(command.c_str()) != 0) {
        // Nothing more to do: a leftover directory in the temporary area harms no test.
    }
}

}  // namespace

namespace {

std::string temporary_area()
{
    const char* base = std::getenv("TMPDIR");
    // A TMPDIR that is set but empty counts as not set.
    return base && *base ? base : "/tmp";
}

}  // namespace

TempDir::TempDir() : TempDir(temporary_area())
{
}

TempDir::TempDir(const std::string& base)
{
    std::string pattern_text = base + "/charweld-test-XXXXXX";
    // mkdtemp writes the name it chose over the X's, so it needs a writable buffer with a closing
    // zero.
    std::vector<char> buffer(pattern_text.begin(), pattern_text.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = buffer.data();
    // mkdtemp leaves the directory to its owner alone; a child that runs as another user must get
    // in and write too.
    chmod(path_.c_str(), 0777);
}

TempDir::~TempDir()
{
    remove_tree(path_);
}

void TempDir::write(const std::string& name, const std::string& bytes, int mode) const
{
    std::string full = *this / name;
    // An old file is removed rather than opened, so a link of that name is replaced and not
    // written through, and a read-only file is no obstacle. Finding none is the usual case.
    unlink(full.c_str());
    {
        std::ofstream out(full, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out)
            throw std::runtime_error("cannot write " + full);
    }
    // Set last, so that a mode without write permission does not hinder the writing, and exactly,
    // whatever the umask took away.
    chmod(full.c_str(), static_cast<mode_t>(mode));
}

std::optional<std::string> TempDir::read(const std::string& name) const
{
    return read_file(*this / name);
}

void TempDir::make_directory(const std::string& name, int mode) const
{
    std::string full = *this / name;
    mkdir(full.c_str(), 0777);
    // The umask applies to mkdir but not to chmod.
    chmod(full.c_str(), static_cast<mode_t>(mode));
}

unsigned usable_cpus()
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    // Counts the processors this process may run on, which can be fewer than the machine has; 1
    // when the system does not tell.
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0)
        return 1;
    return static_cast<unsigned>(std::max(CPU_COUNT(&cpus), 1));
}

std::optional<std::string> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // No value means the file could not be opened, which callers tell apart from an empty file.
    if (!in)
        return std::nullopt;
    std::ostringstream bytes;
    // For an empty file this inserts nothing and sets the fail bit of `bytes`, yet str() still
    // gives the empty string.
    bytes << in.rdbuf();
    return bytes.str();
}

bool is_prefix(const std::optional<std::string>& file, const std::string& whole)
{
    // A missing file is no prefix; an empty one is a prefix of anything.
    return file && file->size() <= whole.size() && whole.compare(0, file->size(), *file) == 0;
}

std::string pattern(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    // The same size and seed give the same bytes, so a test can rebuild its data instead of
    // keeping it. The unsigned arithmetic wraps on purpose.
    unsigned state = seed * 2654435761U + 1;
    for (auto& byte : bytes) {
        state = state * 1103515245U + 12345U;
        // Taken from high bits, as the low ones of such a generator repeat after a short period.
        // Seed 0 starts at state 1, steps to 1103527590, and gives 131 as its first byte.
        byte = static_cast<char>(state >> 23);
    }
    return bytes;
}

std::string mended(const std::string& source)
{
    // substr throws when it starts past the end, so a short source gives empty pieces instead.
    auto part = [&](std::size_t from, std::size_t length) {
        return from >= source.size() ? std::string() : source.substr(from, length);
    };
    // Bytes 118 to 219 of the source are left out. A source of 300 bytes gives 80, the inserted
    // piece, 38 and 80; one of 100 gives 80, the piece and 20.
    return part(0, 80) + inserted_piece + part(80, 38) + part(220, std::string::npos);
}

Outcome run_charweld(const std::vector<std::string>& args, const RunOptions& options)
{
    std::vector<std::string> argv{binary};
    // The build tree may lie where only its owner can go (a checkout in a private folder): an
    // unprivileged child runs a copy of the binary from a directory of its own instead.
    std::optional<TempDir> place;
    if ((options.unprivileged || options.user >= 0) && geteuid() == 0) {
        place.emplace();
        argv[0] = *place / "charweld";
        std::error_code failed;
        std::filesystem::copy_file(binary, argv[0], failed);
        if (failed || chmod(argv[0].c_str(), 0755) != 0)
            throw std::runtime_error("cannot copy " + std::string(binary) +
                " for an unprivileged run: " + (failed ? failed.message() : std::strerror(errno)));
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, options);
}

namespace {

// In the child, between fork and exec: says on the run's output why the run cannot start, so
// that the test's failure shows it, and ends the child with `status`.
[[noreturn]] void cannot_start(int output, const char* what, const char* detail, int status)
{
    // Read before anything else, since a later call may change errno.
    const char* reason = std::strerror(errno);
    for (const char* part : {"[test harness: ", what, detail, ": ", reason, "]\n"})
        if (write(output, part, std::strlen(part)) < 0)
            break;
    // _exit skips the exit handlers and stream buffers that the child copied from the test
    // program.
    _exit(status);
}

}  // namespace

std::vector<std::string> charweld_argv(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{binary};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

Outcome run_program(const std::vector<std::string>& command, const RunOptions& options)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // The child's steps in the order a run has always met them: its output, then its
    // directory, its limits and its user.
    Child child(command,
        {.output = out[1], .in_child = [&] {
             if (options.output_to == "closed") {
                 close(STDOUT_FILENO);
             } else if (!options.output_to.empty()) {
                 int file = open(options.output_to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                 if (file < 0)
                     cannot_start(out[1], "cannot open for standard output ", options.output_to.c_str(), 123);
                 dup2(file, STDOUT_FILENO);
             }
             if (!options.directory.empty() && chdir(options.directory.c_str()) != 0)
                 cannot_start(out[1], "cannot enter ", options.directory.c_str(), 120);
             if (options.file_size_limit >= 0) {
                 struct rlimit limit = {static_cast<rlim_t>(options.file_size_limit),
                     static_cast<rlim_t>(options.file_size_limit)};
                 setrlimit(RLIMIT_FSIZE, &limit);
             }
             if (options.in_child)
                 options.in_child();
             int user = options.unprivileged ? 65534 : options.user;
             if (user >= 0 && geteuid() == 0) {
                 auto group = static_cast<gid_t>(options.group >= 0 ? options.group : user);
                 if (setgroups(0, nullptr) != 0 || setgid(group) != 0 ||
                     setuid(static_cast<uid_t>(user)) != 0) {
                     // Written out by hand: nothing is allocated between fork and exec.
                     char digits[16] = {};
                     int at = static_cast<int>(sizeof digits) - 1;
                     for (unsigned left = static_cast<unsigned>(user); at > 0 && (left > 0 || at == 15);
                          left /= 10)
                         digits[--at] = static_cast<char>('0' + left % 10);
                     cannot_start(out[1], "cannot become the user ", digits + at, 121);
                 }
             }
         }});
    close(out[1]);
    Outcome outcome;
    char buffer[4096];
    for (;;) {
        ssize_t got = read(out[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        outcome.output.append(buffer, static_cast<std::size_t>(got));
    }
    close(out[0]);
    child.wait();
    outcome.status = child.status;
    outcome.signal = child.signal;
    return outcome;
}

Child::Child(const std::vector<std::string>& argv, const ChildSetup& setup)
{
    // Everything the child needs is made before the fork: a test may start several at once
    // from threads, and a child of a threaded process must not allocate.
    std::vector<char*> args;
    // The pointers lead into `argv`, which the caller keeps alive through the fork.
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // The parent makes the same call after the fork. Whichever runs first, the group exists
        // before the child execs and before the parent can signal it.
        if (setup.own_group)
            setpgid(0, 0);
        // A daemon of a mount would live on in the test's mount namespace were the test to die
        // before it can kill it.
        if (setup.dies_with_test)
            prctl(PR_SET_PDEATHSIG, SIGKILL);
        int null = open("/dev/null", O_RDWR);
        // Puts a descriptor in place of a standard handle. The two markers are handled here:
        // `inherited` leaves the handle alone, and `null` means /dev/null.
        auto give = [&](int from, int to) {
            if (from != ChildSetup::inherited && dup2(from == ChildSetup::null ? null : from, to) < 0)
                _exit(121);
        };
        give(setup.input, STDIN_FILENO);
        give(setup.output, STDOUT_FILENO);
        give(setup.errors, STDERR_FILENO);
        // A log takes over both handles, whatever was given above. They share one open file and so
        // one offset, and do not overwrite each other.
        if (!setup.log.empty()) {
            int log = open(setup.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (log < 0)
                _exit(121);
            give(log, STDOUT_FILENO);
            give(log, STDERR_FILENO);
        }
        // When the test program began with a standard handle closed, /dev/null may have opened as
        // that very handle and has to stay.
        if (null > STDERR_FILENO)
            close(null);
        if (!setup.directory.empty() && chdir(setup.directory.c_str()) != 0)
            _exit(120);
        if (setup.in_child)
            setup.in_child();
        execvp(args[0], args.data());
        // The reason can be written only where a real descriptor was given. The status tells the
        // step in any case: 120 for the directory, 121 for the handles, 122 for the exec.
        if (setup.output >= 0)
            cannot_start(setup.output, "cannot run ", args[0], 122);
        _exit(122);
    }
    if (setup.own_group)
        setpgid(pid_, pid_);
    group_ = setup.own_group;
    running_ = true;
}

// Asks without blocking, and collects the status once the child is gone. After that it answers
// true without asking the system.
bool Child::ended()
{
    if (!running_)
        return true;
    int ended = 0;
    pid_t got = waitpid(pid_, &ended, WNOHANG);
    // 0 means still running; an interrupted call counts as that too, as the caller will ask again.
    if (got == 0 || (got < 0 && errno == EINTR))
        return false;
    if (got == pid_)
        ended_as(ended);
    // Reached as well when waitpid fails for another reason, such as no such child; status and
    // signal then keep their values.
    running_ = false;
    return true;
}

void Child::ended_as(int wait_status)
{
    // One of the two tells the end: exit 3 gives status 3 and signal 0, a death by SIGKILL gives
    // status -1 and signal 9.
    status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
}

void Child::wait()
{
    // A collected child must not be waited for again: its number may by now belong to another
    // process.
    if (!running_)
        return;
    int ended = 0;
    while (waitpid(pid_, &ended, 0) < 0 && errno == EINTR) { }
    ended_as(ended);
    running_ = false;
}

bool Child::ended_within(std::chrono::milliseconds limit)
{
    // The child is asked before the clock, so one that has ended counts as in time even with a
    // limit of 0.
    for (auto until = std::chrono::steady_clock::now() + limit; !ended();) {
        if (std::chrono::steady_clock::now() >= until) {
            // The child is killed and collected here, so after a false its status and signal tell
            // of the kill.
            kill_all();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void Child::kill_all(int sent)
{
    if (!running_)
        return;
    // A negative number reaches the whole group, including what the child started. `sent` must be
    // a signal that ends the child, because wait blocks until it does.
    kill(group_ ? -pid_ : pid_, sent);
    wait();
}

std::string progress_output(const std::string& source, const std::string& destination)
{
    // Each item starts a new line when it does not fit in what is left of an 80-column line.
    std::string line;
    std::size_t column = 0;
    for (const std::string& item :
        {std::string("Mending Font file  "), source, std::string("  ==>  "), destination}) {
        // The min keeps the subtraction from wrapping once the column is past 80. The first item
        // takes 19 columns, so a source of 61 characters still fits and one of 62 starts a new
        // line. At column 0 an item stays, however long it is.
        if (column != 0 && item.size() > 80 - std::min<std::size_t>(column, 80)) {
            line += "\r\n";
            column = 0;
        }
        line += item;
        column += item.size();
    }
    return banner + line + "\r\n";
}

std::string report(const std::string& message, const std::string& step)
{
    // A report a test expects is one the README's tables name, in their words.
    EXPECT_TRUE(is_documented_message(message)) << '"' << message << "\" is in no failure table";
    EXPECT_TRUE(is_documented_address(step)) << "1C0D:" << step << " is in no table of addresses";
    return "\r\n" + message + " in line No line number in module CHARWELD at address 1C0D:" + step + "\r\n";
}

std::string upper_case(std::string text)
{
    // Only ASCII letters change, whatever the locale; bytes from 0x80 up pass as they are.
    for (auto& byte : text)
        if (byte >= 'a' && byte <= 'z')
            byte = static_cast<char>(byte - 'a' + 'A');
    return text;
}

std::string cannot_delete_line(const std::string& shown)
{
    return "Cannot delete " + shown + "\r\n";
}

std::string cannot_rename_line(const std::string& shown)
{
    return "Cannot rename " + temporary + " to " + shown + "\r\n";
}

std::string kept_output(const std::string& name)
{
    std::string shown = upper_case(name);
    return progress_output(shown, shown) + cannot_delete_line(shown) + cannot_rename_line(shown);
}

namespace {

// Bytes as C would write them in a string, for failure messages.
std::string visible(std::string_view bytes)
{
    std::string text;
    for (char byte : bytes) {
        // Unsigned, so that a byte such as 0xE9 prints as \xe9 and not with its sign extended.
        auto value = static_cast<unsigned char>(byte);
        // Quotes and backslashes are escaped too, as the text is shown between quotes.
        if (value >= 0x20 && value < 0x7f && byte != '\\' && byte != '"') {
            text += byte;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", value);
            text += escaped;
        }
    }
    return text;
}

// Nothing when the two are equal; otherwise where they first differ and what each holds there.
std::string difference(const std::string& expected, const std::string& got)
{
    if (expected == got)
        return {};
    // Only the common length is compared, or the shorter text would be overrun. When one is the
    // start of the other, `at` is the shorter length: for "abc" against "abcd" it is 3, and the
    // pieces are <end> and "d".
    std::size_t common = std::min(expected.size(), got.size());
    auto at = static_cast<std::size_t>(
        std::mismatch(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(common), got.begin())
            .first -
        expected.begin());
    constexpr std::size_t shown = 16;
    auto piece = [&](const std::string& bytes) {
        return at >= bytes.size() ? std::string("<end>")
                                  : '"' + visible(std::string_view(bytes).substr(at, shown)) + '"';
    };
    return "first difference at offset " + std::to_string(at) + " (" + std::to_string(expected.size()) +
        " bytes expected, " + std::to_string(got.size()) + " got): expected " + piece(expected) + ", got " +
        piece(got);
}

std::string command_line(const Row& row, const RunOptions& options)
{
    std::string text = "charweld";
    for (const auto& arg : row.args)
        text += " \"" + visible(arg) + '"';
    text += "  (in " + options.directory;
    if (options.unprivileged)
        text += ", unprivileged";
    if (options.file_size_limit >= 0)
        text += ", file size limit " + std::to_string(options.file_size_limit);
    if (!options.output_to.empty())
        text += ", output to " + options.output_to;
    return text + ")";
}

}  // namespace

void check_row(const Row& row)
{
    TempDir dir;
    check_row(dir, row);
}

void check_row(const TempDir& dir, const Row& row)
{
    SCOPED_TRACE(row.title);
    std::vector<const FileBefore*> directories;
    for (const auto& file : row.before) {
        // A name that ends in a slash is a directory. It must stand in the list before what it
        // holds, for the entries are made in order.
        if (file.name.ends_with('/')) {
            dir.make_directory(file.name.substr(0, file.name.size() - 1));
            // Its own mode waits until every file is in, since a read-only directory would refuse
            // them.
            directories.push_back(&file);
        } else {
            dir.write(file.name, file.bytes, file.mode < 0 ? 0644 : file.mode);
        }
    }
    // Innermost first, so that a read-only directory still lets its subdirectories be set.
    for (auto each = directories.rbegin(); each != directories.rend(); ++each)
        if ((*each)->mode >= 0)
            chmod((dir / (*each)->name).c_str(), static_cast<mode_t>((*each)->mode));
    // Runs when the files and modes are in place, so it can change any of them.
    if (row.setup)
        row.setup(dir);

    // A copy, so that the failure message names the directory that was really used.
    RunOptions options = row.options;
    if (options.directory.empty())
        options.directory = dir.path();
    Outcome run = run_charweld(row.args, options);

    // Problems are gathered rather than reported one by one, so a single failure shows the output
    // and the files together.
    std::string problems;
    if (run.status != 255)
        problems += "\n  the exit status is not 255";
    if (auto output = difference(row.output, run.output); !output.empty())
        problems += "\n  standard output: " + output + "\n    whole output: \"" + visible(run.output) + '"';
    for (const auto& file : row.after) {
        std::string path = dir / file.name;
        struct stat status { };
        // lstat, so that a link leading nowhere still counts as there.
        bool exists = lstat(path.c_str(), &status) == 0;
        // An entry without bytes stands for a file that must not exist; one with empty bytes must
        // exist and be empty.
        if (!file.bytes) {
            if (exists)
                problems += "\n  " + file.name + ": must not exist, but is there (" +
                    std::to_string(status.st_size) + " bytes)";
            continue;
        }
        auto now = dir.read(file.name);
        if (!now)
            problems +=
                "\n  " + file.name + ": missing, expected " + std::to_string(file.bytes->size()) + " bytes";
        else if (auto content = difference(*file.bytes, *now); !content.empty())
            problems += "\n  " + file.name + ": " + content;
    }
    if (!problems.empty())
        ADD_FAILURE() << command_line(row, options) << "\n  exit status " << run.status
                      << (run.signal ? ", ended by signal " + std::to_string(run.signal) : "") << problems;
}

void check_failing(const Failing& failing, const TempDir* dir)
{
    Row row = failing.row;
    row.output = progress_output(upper_case(row.args.at(0)), upper_case(row.args.at(1))) +
        report(failing.message, failing.step);
    if (dir)
        check_row(*dir, row);
    else
        check_row(row);
}

Outcome shell(const std::string& line, const std::string& directory)
{
    return run_program(
        {"timeout", "-s", "KILL", scaled_seconds(20), "sh", "-c", line}, {.directory = directory});
}

bool have_strace()
{
    return run_program({"strace", "-V"}, {}).status == 0;
}

std::vector<std::string> under_strace(const std::string& log, const std::vector<std::string>& rest)
{
    // LeakSanitizer cannot work under ptrace: a sanitizer build leaves it out here.
    std::vector<std::string> command = {"strace", "-E", "ASAN_OPTIONS=detect_leaks=0", "-o", log};
    command.insert(command.end(), rest.begin(), rest.end());
    return command;
}

std::vector<std::string> under_strace_for(int seconds, const std::vector<std::string>& rest)
{
    std::vector<std::string> command = {"timeout", "-k", "5", scaled_seconds(seconds)};
    const std::vector<std::string> traced = under_strace("/dev/null", rest);
    command.insert(command.end(), traced.begin(), traced.end());
    return command;
}

// Taken at the start: once private_mounts has made a user namespace of its own, this process is
// root in it, with none of root's rights outside.
const bool started_as_root = geteuid() == 0;

std::string lacking_root(const std::string& need)
{
    if (started_as_root)
        return {};
    return "This test needs root, to " + need +
        ": the tests run as root, as CI runs them (see docs/testing.md).";
}

std::string private_mounts()
{
    auto failed = [](const std::string& call, int error, const std::string& needed) {
        return "cannot make a mount namespace of the test's own: " + call + ": " + std::strerror(error) +
            " (" + needed + ")";
    };
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS) != 0) {
            int error = errno;
            return failed("unshare(CLONE_NEWNS)", error,
                "the tests need root with CAP_SYS_ADMIN; a container must allow unshare and mount");
        }
    } else {
        uid_t uid = geteuid();
        gid_t gid = getegid();
        // Without root, a user namespace of the test's own may still allow mounts that need no
        // device (tmpfs, overlay, bind mounts).
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return lacking_root(
                "make a mount namespace of its own (this machine allows no user namespace either)");
        auto put = [](const char* file, const std::string& text) { std::ofstream(file) << text; };
        put("/proc/self/setgroups", "deny");
        put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    // Only a mount point's propagation can be changed: in a chroot into a plain directory "/" is
    // none (EINVAL).
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        int error = errno;
        return failed("making \"/\" private", error,
            error == EINVAL
                ? "the root directory must be a mount point: in a chroot, bind-mount the new root "
                  "onto itself before entering it (mount --bind ROOT ROOT)"
                : "the tests need root with CAP_SYS_ADMIN");
    }
    return {};
}

LoopMount::LoopMount(const std::string& image, const std::string& target, const std::string& type,
    unsigned long flags, const std::string& options)
    : target_(target)
{
    // Writable even for a read-only mount: replaying a journal on mounting writes to the device.
    int backing = open(image.c_str(), O_RDWR | O_CLOEXEC);
    int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    // Another process may take the free device between the question and the configuring.
    for (int attempt = 0; attempt < 50 && device_ < 0 && backing >= 0 && control >= 0; ++attempt) {
        // This only names a free device and does not reserve it; LOOP_CONFIGURE below is what
        // claims it, and fails when another was quicker.
        int number = ioctl(control, LOOP_CTL_GET_FREE);
        int device =
            number < 0 ? -1 : open(("/dev/loop" + std::to_string(number)).c_str(), O_RDWR | O_CLOEXEC);
        struct loop_config config { };
        config.fd = static_cast<__u32>(backing);
        // The kernel frees the device when its last user is gone, so `device_` stays open for as
        // long as the device is needed, and a test that dies leaves none behind.
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (device >= 0 && ioctl(device, LOOP_CONFIGURE, &config) == 0) {
            device_ = device;
            path_ = "/dev/loop" + std::to_string(number);
        } else if (device >= 0) {
            close(device);
        }
    }
    if (device_ < 0)
        failure_ = "cannot set up a loop device for " + image + ": " + std::strerror(errno);
    else if (mount(path_.c_str(), target.c_str(), type.c_str(), flags, options.c_str()) != 0)
        failure_ = "cannot mount " + type + " (" + options + "): " + std::strerror(errno);
    else
        mounted_ = true;
    // The loop device holds the image itself from here on.
    if (backing >= 0)
        close(backing);
    if (control >= 0)
        close(control);
}

void LoopMount::unmount()
{
    // A busy mount is detached instead: it leaves the tree now, and is released when its last user
    // lets go.
    if (mounted_ && umount2(target_.c_str(), 0) != 0)
        umount2(target_.c_str(), MNT_DETACH);
    mounted_ = false;
    // Closed after the unmounting, which lets the device clear itself. With both members reset, a
    // second call does nothing.
    if (device_ >= 0)
        close(device_);
    device_ = -1;
}

FreshFileSystem::FreshFileSystem(
    const std::string& image_directory, const std::string& target, long long size, const std::string& type)
{
    const std::string image = image_directory + "/" + type + ".img";
    int file = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool made = file >= 0 && ftruncate(file, size) == 0;
    if (file >= 0)
        close(file);
    // Few inodes: their tables are written when the image is made and take its room.
    Outcome mkfs = made ? run_program({"mkfs." + type, "-q", "-F", "-N", "256", image}, {}) : Outcome{};
    if (mkfs.status != 0) {
        failure_ = "cannot make an " + type + " image (Debian: e2fsprogs): " + mkfs.output;
        return;
    }
    mount_.emplace(image, target, type, 0, "");
    failure_ = mount_->failure();
}

}  // namespace charweld::test
