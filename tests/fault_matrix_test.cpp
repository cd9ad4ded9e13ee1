// Every file-system call of a run fails in turn: strace makes the 1st, 2nd, ... call of each
// kind on the font's files fail with each errno the failure table maps, once or from then on,
// in the real binary. An oracle walks the calls the run made (from strace's log) and applies
// the program's rules and its table of host errors to each refusal, which gives the failure
// the run must report; the files left behind are checked against what every failure promises.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include <unistd.h>

#include "base/texts.h"
#include "harness.h"
#include "os/host_errors.h"

namespace charweld::test {
namespace {

const std::string temporary = "TEMP.#$%";

// Every call whose refusal the oracle weighs, and those it needs to know the descriptors.
const std::string traced =
    "trace=openat,fcntl,close,read,write,newfstatat,getcwd,unlink,renameat2,link,rename,"
    "copy_file_range,ftruncate,fsync,flock";

struct Injection {
    std::string syscall;
    std::string error;  // an errno name, or "short" for a write that takes one byte
    bool persistent;
};

struct Expectation {
    std::optional<Failure> failure;  // nothing: the mend completes
    bool delete_message = false;
    bool rename_message = false;
    bool before_destination = false;  // the failure came before the destination was opened
    bool cut_failed = false;          // the old content could not be cut away
};

int errno_of(const std::string& name)
{
    static const std::map<std::string, int> names = {{"EIO", EIO}, {"ENOSPC", ENOSPC}, {"EACCES", EACCES},
        {"EROFS", EROFS}, {"ENOENT", ENOENT}, {"EMFILE", EMFILE}, {"EINTR", EINTR}, {"EBADF", EBADF},
        {"EEXIST", EEXIST}, {"EINVAL", EINVAL}, {"EPERM", EPERM}, {"EXDEV", EXDEV}, {"ENOSYS", ENOSYS},
        {"EOPNOTSUPP", EOPNOTSUPP}, {"ETXTBSY", ETXTBSY}, {"EBUSY", EBUSY}, {"EDQUOT", EDQUOT},
        {"EFBIG", EFBIG}, {"ELOOP", ELOOP}, {"ENXIO", ENXIO}, {"ENOTDIR", ENOTDIR}, {"EISDIR", EISDIR}};
    auto found = names.find(name);
    return found == names.end() ? -1 : found->second;
}

bool access_refusal(int error)
{
    return error == EACCES || error == EPERM || error == EROFS || error == ETXTBSY || error == EBUSY;
}

bool kernel_copy_unsupported(int error)
{
    return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EPERM;
}

// What the run must do, from the calls it made: each refusal in the log, injected or real, is
// weighed as the program weighs it.
Expectation predict(
    const std::string& log, const std::string& source_path, const std::string& destination_path)
{
    static const std::regex line_shape(R"(^(\w+)\((.*)\) += (-?\d+)(?: (\w+))?.*$)");
    Expectation expected;
    std::map<int, std::string> fd_kind;   // "source", "destination", "creation", "lock", "directory"
    std::map<std::string, bool> created;  // a path was just created: the next opening is a reopening
    bool destination_opened = false;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::smatch parts;
        if (!std::regex_match(line, parts, line_shape))
            continue;
        std::string call = parts[1], args = parts[2];
        long result = std::stol(parts[3]);
        int error = parts[4].matched ? errno_of(parts[4]) : 0;
        bool failed = result == -1 && error != 0;
        auto first_fd = [&] { return static_cast<int>(std::strtol(args.c_str(), nullptr, 10)); };
        auto fail = [&](Failure failure) {
            expected.failure = failure;
            expected.before_destination = !destination_opened;
        };

        if (call == "openat") {
            std::size_t quote = args.find('"');
            std::string path = args.substr(quote + 1, args.find('"', quote + 1) - quote - 1);
            bool source = path == source_path;
            if (!source && path != destination_path)
                continue;  // not one of the run's files (a shared library, say)
            bool create = args.find("O_CREAT") != std::string::npos;
            bool directory = args.find("O_DIRECTORY") != std::string::npos;
            if (!failed) {
                int fd = static_cast<int>(result);
                fd_kind[fd] = directory ? "directory"
                    : create            ? "creation"
                    : source            ? "source"
                                        : "destination";
                created[path] = create;
                continue;
            }
            if (error == EINTR || directory)
                continue;
            bool reopening = created[path];
            os::Operation operation = source ? (create             ? os::Operation::create_source
                                                       : reopening ? os::Operation::reopen_source
                                                                   : os::Operation::open_source)
                                             : (create             ? os::Operation::create_destination
                                                       : reopening ? os::Operation::reopen_destination
                                                                   : os::Operation::open_destination);
            bool read_only = args.find("O_RDONLY") != std::string::npos;
            if (source && !create && !read_only && access_refusal(error))
                continue;  // the source asks for less access
            if (!create && !reopening && error == ENOENT)
                continue;  // missing: created next
            fail(os::failure_for_errno(error, operation));
            break;
        }
        if (call == "fcntl" && args.find("F_DUPFD") != std::string::npos && !failed) {
            fd_kind[static_cast<int>(result)] = "lock";
            continue;
        }
        // The destination counts as opened once it has been examined.
        if (call == "newfstatat" && !failed && fd_kind[first_fd()] == "destination")
            destination_opened = true;
        if (!failed || error == EINTR) {
            // A write that took less than it was given (strace's short count) fills the disk.
            if (call == "write" && !failed && line.find("(INJECTED)") != std::string::npos) {
                fail(Failure::disk_full);
                break;
            }
            continue;
        }
        const std::string kind = fd_kind[first_fd()];
        // A look at a name before it is opened (the source, the second name of a same-name
        // mend) or at standard output only decides a check; its failure changes nothing.
        if (call == "newfstatat" &&
            ((args.starts_with("AT_FDCWD") && args.find("AT_SYMLINK_NOFOLLOW") == std::string::npos) ||
                args.starts_with("1, ")))
            continue;
        if (call == "close") {
            if (kind == "creation" || kind == "lock" || kind == "directory")
                continue;
            fail(os::failure_for_errno(error, os::Operation::transfer));
            break;
        }
        if (call == "copy_file_range") {
            bool probe = args.find(", 0, 0") != std::string::npos;
            if (probe || kernel_copy_unsupported(error))
                continue;
            fail(error == ENOSPC || error == EDQUOT || error == EFBIG
                    ? Failure::disk_full
                    : os::failure_for_errno(error, os::Operation::transfer));
            break;
        }
        if (call == "newfstatat" && args.find("AT_SYMLINK_NOFOLLOW") != std::string::npos) {
            fail(Failure::permission_denied);  // the temporary file's name checked after locking
            break;
        }
        if (call == "read" || call == "write" || call == "ftruncate" || call == "newfstatat") {
            fail(os::failure_for_errno(error, os::Operation::transfer));
            expected.cut_failed = call == "ftruncate";
            break;
        }
        if (call == "getcwd") {
            fail(Failure::device_unavailable);
            break;
        }
        if (call == "flock") {
            fail(Failure::permission_denied);
            break;
        }
        if (call == "fsync") {
            if (kind == "directory")
                continue;
            fail(Failure::device_io_error);
            break;
        }
        if (call == "unlink") {
            expected.delete_message = true;
            continue;
        }
        if (call == "renameat2" && (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP))
            continue;  // a link takes its place
        if (call == "renameat2" || call == "link" || call == "rename")
            expected.rename_message = true;
    }
    return expected;
}

struct Mode {
    const char* name;
    bool same_name;
    bool existing_destination;  // the destination holds an old file, which the mend cuts
};

const std::string old_destination = std::string(500000, 'o');

class FaultMatrix : public ::testing::Test {
protected:
    static bool have_strace() { return run_program({"strace", "-V"}, {}).status == 0; }
};

std::string read_log(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string upper(std::string text)
{
    for (auto& byte : text)
        if (byte >= 'a' && byte <= 'z')
            byte = static_cast<char>(byte - 32);
    return text;
}

bool is_prefix(const std::optional<std::string>& file, const std::string& whole)
{
    return file && file->size() <= whole.size() && whole.compare(0, file->size(), *file) == 0;
}

TEST_F(FaultMatrix, EveryCallFailsInTurnAndNothingIsLost)
{
    ASSERT_TRUE(have_strace()) << "strace is needed (Debian: strace)";
    const std::string source = pattern(300000, 77);
    const std::string good = mended(source);
    const std::vector<std::string> syscalls = {"openat", "read", "write", "ftruncate", "close", "newfstatat",
        "getcwd", "unlink", "renameat2", "link", "copy_file_range", "fsync", "flock"};
    const std::vector<std::string> errors = {
        "EIO", "ENOSPC", "EACCES", "EROFS", "ENOENT", "EMFILE", "EINTR", "short"};
    const Mode modes[] = {{"plain", false, false}, {"replace", false, true}, {"same-name", true, false}};

    std::map<std::string, std::map<std::string, std::string>> table;  // site -> error -> outcome
    std::set<std::string> unreached;
    int runs = 0;
    for (const Mode& mode : modes)
        for (const std::string& syscall : syscalls)
            for (const std::string& error : errors)
                for (bool persistent : {false, true}) {
                    if ((error == "EINTR" && persistent) || (error == "short" && syscall != "write"))
                        continue;
                    for (int nth = 1; nth <= 64; ++nth) {
                        TempDir dir;
                        std::string name = mode.same_name ? "f.fnt" : "s.fnt";
                        dir.write(name, source);
                        std::string target = mode.same_name ? name : "d.fnt";
                        if (mode.existing_destination)
                            dir.write(target, old_destination);
                        std::string log = dir / "strace.log";
                        std::string when = std::to_string(nth) + (persistent ? "+" : "");
                        std::string inject = syscall + ":" +
                            (error == "short" ? "retval=1" : "error=" + error) + ":when=" + when;
                        // LeakSanitizer cannot work under ptrace: a sanitizer build leaves it out here.
                        std::vector<std::string> command = {"strace", "-E", "ASAN_OPTIONS=detect_leaks=0",
                            "-o", log, "-e", traced, "-e", "inject=" + inject};
                        // Only calls on the font's files, except getcwd, which names no file.
                        if (syscall != "getcwd")
                            for (const std::string& file : {dir / name, dir / target, dir / temporary})
                                command.insert(command.end(), {"-P", file});
                        command.insert(command.end(), {binary, name, target});
                        Outcome run = run_program(command, {.directory = dir.path()});
                        ++runs;
                        std::string trace = read_log(log);
                        if (trace.find("(INJECTED)") == std::string::npos) {
                            if (nth == 1 && !persistent && error == "EIO")
                                unreached.insert(std::string(mode.name) + " " + syscall);
                            break;
                        }
                        std::string what = std::string(mode.name) + " " + syscall + "#" +
                            std::to_string(nth) + " " + error + (persistent ? " from then on" : " once");
                        SCOPED_TRACE(what + "\n" + trace);
                        Expectation expected =
                            predict(trace, dir / name, mode.same_name ? dir / temporary : dir / target);

                        EXPECT_EQ(run.status, 255);
                        std::string shown = upper(name);
                        std::string outcome = "-";
                        if (expected.failure) {
                            std::string message(texts::failure_message(*expected.failure));
                            auto at = run.output.rfind("\r\n\r\n");
                            EXPECT_NE(at, std::string::npos) << run.output;
                            if (at != std::string::npos) {
                                std::string report_line = run.output.substr(at + 4);
                                EXPECT_TRUE(report_line.starts_with(message + " in line No line number"))
                                    << report_line;
                                outcome = std::to_string(entry_of(*expected.failure).number) + "@" +
                                    report_line.substr(report_line.size() - 6, 4);
                            }
                        } else {
                            std::string lines = progress_output(shown, upper(target));
                            if (expected.delete_message)
                                lines += "Cannot delete " + upper(target) + "\r\n";
                            if (expected.rename_message)
                                lines += "Cannot rename TEMP.#$% to " + upper(target) + "\r\n";
                            EXPECT_EQ(run.output, lines);
                            outcome = expected.delete_message || expected.rename_message ? "msg" : "ok";
                        }
                        table[std::string(mode.name) + " " + syscall + "#" + std::to_string(nth)]
                             [error + (persistent ? "+" : "")] = outcome;

                        auto now = dir.read(name);
                        if (!mode.same_name) {
                            EXPECT_EQ(now, source) << "the source changed";
                            auto destination = dir.read(target);
                            if (!expected.failure)
                                EXPECT_TRUE(destination == good) << "the mend is not whole";
                            else if (expected.before_destination && mode.existing_destination)
                                EXPECT_EQ(destination, old_destination)
                                    << "a destination touched before it was opened";
                            else if (expected.before_destination)
                                EXPECT_TRUE(!destination || destination->empty())
                                    << "a destination written before it was opened";
                            else if (expected.cut_failed)
                                EXPECT_EQ(destination, old_destination)
                                    << "a failed cut changed the destination";
                            else
                                EXPECT_TRUE(is_prefix(destination, good)) << "not a prefix of the mend";
                        } else {
                            auto copy = dir.read(temporary);
                            if (expected.failure) {
                                EXPECT_EQ(now, source) << "deleted or renamed after a failure";
                                EXPECT_TRUE(!copy || is_prefix(copy, good));
                            } else {
                                // Either the source as it was, or the whole mend under one name.
                                EXPECT_TRUE(now == source || now == good || copy == good);
                                EXPECT_TRUE(now == good || copy == good);
                            }
                        }
                        if (::testing::Test::HasFailure())
                            return;
                    }
                }

    std::printf(
        "fault matrix: %d runs; outcome per call site (failure@step, ok, msg: told in a line)\n", runs);
    for (const auto& [site, outcomes] : table) {
        std::printf("  %-26s", site.c_str());
        for (const auto& [error, outcome] : outcomes)
            std::printf(" %s:%s", error.c_str(), outcome.c_str());
        std::printf("\n");
    }
    std::printf("never reached:");
    for (const auto& site : unreached)
        std::printf(" [%s]", site.c_str());
    std::printf("\n");
}

// Killed at each system call in turn, a same-name run leaves the font as it was, or the whole
// mended font under its name or in the temporary file. strace counts calls kind by kind, so
// each call of the run is the n-th of its kind for some n.
TEST_F(FaultMatrix, KilledAtEverySystemCallOfAnInPlaceMendNothingIsLost)
{
    ASSERT_TRUE(have_strace()) << "strace is needed (Debian: strace)";
    const std::string source = pattern(300000, 78);
    const std::string good = mended(source);

    std::map<std::string, int> calls;  // of each kind in a whole run
    {
        TempDir dir;
        dir.write("f.fnt", source);
        run_program({"strace", "-E", "ASAN_OPTIONS=detect_leaks=0", "-o", dir / "strace.log", binary, "f.fnt",
                        "f.fnt"},
            {.directory = dir.path()});
        std::istringstream lines(read_log(dir / "strace.log"));
        for (std::string line; std::getline(lines, line);)
            if (auto open = line.find('('); open != std::string::npos && std::isalpha(line[0]))
                ++calls[line.substr(0, open)];
    }
    int killed = 0;
    for (const auto& [call, count] : calls)
        for (int nth = 1; nth <= count; ++nth) {
            if (call == "execve")
                continue;
            TempDir dir;
            dir.write("f.fnt", source);
            std::string log = dir / "strace.log";
            run_program({"strace", "-E", "ASAN_OPTIONS=detect_leaks=0", "-o", log, "-e",
                            "inject=" + call + ":signal=SIGKILL:when=" + std::to_string(nth), binary, "f.fnt",
                            "f.fnt"},
                {.directory = dir.path()});
            bool was_killed = read_log(log).find("killed by SIGKILL") != std::string::npos;
            auto now = dir.read("f.fnt");
            auto copy = dir.read(temporary);
            SCOPED_TRACE("killed at " + call + " #" + std::to_string(nth));
            EXPECT_TRUE(was_killed);
            EXPECT_TRUE(now == source || now == good || copy == good)
                << "font " << (now ? std::to_string(now->size()) : "missing") << ", temporary "
                << (copy ? std::to_string(copy->size()) : "missing");
            killed += was_killed ? 1 : 0;
        }
    EXPECT_GT(killed, 30);
    std::printf("killed a same-name run at each of its %d system calls\n", killed);
}

}  // namespace
}  // namespace charweld::test
