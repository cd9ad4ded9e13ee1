// A power cut at any instant of a same-name mend leaves the font whole. The font lies on a small
// file system in a loop device whose backing file is on a tmpfs, mounted so that only what is
// synced reaches the device while a run lasts. One traced run lists the run's system calls; then,
// for each call in turn (a sample of those before the run first names the font's directory), a
// fresh copy of the file system, the run held by strace just before that call, and the backing
// file copied at that instant: the disk as a power cut would leave it. Each copy is replayed as
// after a restart and judged by the README's promise.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"

namespace charweld::test {
namespace {

using Clock = std::chrono::steady_clock;

// ---- processes of the test's own, each with a hard timeout ----

// A process in a process group of its own, so that a timeout ends it and all it started. Its
// standard output and error go to `output`.
class Child : public test::Child {
public:
    Child(const std::vector<std::string>& argv, const std::string& directory, const std::string& output)
        : test::Child(argv, {.log = output, .directory = directory, .own_group = true})
    {
    }

    // The exit status, 128 and the signal where a signal ended it, or -1 when the process was
    // still running at the limit (it is then killed).
    int wait(std::chrono::milliseconds limit)
    {
        if (!ended_within(limit))
            return -1;
        return signal != 0 ? 128 + signal : status;
    }
};

struct Ran {
    int status;
    std::string output;
};

// A tool run to its end within a minute.
Ran run_tool(const std::vector<std::string>& argv, const std::string& output)
{
    Child tool(argv, "/", output);
    int status = tool.wait(std::chrono::minutes(1));
    return {status, read_file(output).value_or("")};
}

// ---- images and loop devices ----

// Copies an image as it stands, leaving holes where it has holes or zeros (a fresh file reads
// zeros there), so that a copy of a mostly empty file system costs what its data costs.
bool copy_image(const std::string& from, const std::string& to)
{
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    off_t size = in < 0 ? -1 : lseek(in, 0, SEEK_END);
    bool copied = out >= 0 && size >= 0 && ftruncate(out, size) == 0;
    constexpr off_t block = off_t{64} << 10;
    std::vector<char> buffer(block);
    const std::vector<char> zeros(block);
    for (off_t data = copied ? lseek(in, 0, SEEK_DATA) : -1; copied && data >= 0 && data < size;) {
        off_t hole = lseek(in, data, SEEK_HOLE);
        while (copied && data < hole) {
            auto length = static_cast<std::size_t>(std::min(hole - data, block));
            ssize_t got = pread(in, buffer.data(), length, data);
            copied = got > 0 &&
                (std::memcmp(buffer.data(), zeros.data(), static_cast<std::size_t>(got)) == 0 ||
                    pwrite(out, buffer.data(), static_cast<std::size_t>(got), data) == got);
            data += got;
        }
        data = lseek(in, hole, SEEK_DATA);
    }
    if (in >= 0)
        close(in);
    if (out >= 0)
        close(out);
    return copied;
}

// ---- the file systems ----

struct FileSystem {
    std::string type;
    std::vector<std::string> make;  // the command that makes one; the image is appended
    // Of the image: about the smallest the tool makes (mkfs.xfs makes none under 300 MiB,
    // mkfs.btrfs none under 109 MiB).
    off_t size;
    // Mount options that keep what is not synced off the device while a run lasts.
    std::string options;
};

const FileSystem file_systems[] = {
    // The inode tables are written at once, so that no thread of the kernel writes them later.
    {"ext4", {"mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0"}, off_t{64} << 20,
        "commit=3600"},
    {"xfs", {"mkfs.xfs", "-q", "-f"}, off_t{300} << 20, ""},
    {"btrfs", {"mkfs.btrfs", "-q", "-f"}, off_t{128} << 20, "commit=3600"},
};

// A same-name run on a font of the file system, from the font's own directory, or from the
// file system's root above it (its mend is then moved into the font's directory first).
struct Case {
    FileSystem system;
    bool from_above;
};

const Case cases[] = {{file_systems[0], false}, {file_systems[0], true}, {file_systems[1], false},
    {file_systems[1], true}, {file_systems[2], false}, {file_systems[2], true}};

// gtest names a failing case by its file system and where the run starts.
void PrintTo(const Case& each, std::ostream* out)
{
    *out << each.system.type << (each.from_above ? " from above" : "");
}

// ---- the run's system calls, from strace's log ----

// The nth call of its name in the run: strace's `when=` counts calls name by name.
struct Call {
    std::string name;
    int nth;
};

// The process and the name of the call a line of `strace -f` starts, if it starts one.
std::optional<std::pair<std::string, std::string>> call_of(const std::string& line)
{
    std::size_t pid_end = line.find_first_not_of("0123456789");
    std::size_t start = pid_end == std::string::npos ? pid_end : line.find_first_not_of(' ', pid_end);
    if (pid_end == 0 || start == std::string::npos)
        return std::nullopt;
    std::size_t end = line.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_", start);
    if (end == start || end == std::string::npos || line[end] != '(')
        return std::nullopt;
    return std::pair{line.substr(0, pid_end), line.substr(start, end - start)};
}

// The calls of a traced run to cut before. strace takes hold of the run only as the execve that
// starts it ends, and before that the run has done nothing. Until the run first names the
// font's directory it has touched nothing on the file system, and a cut leaves the fresh copy:
// of those calls every eighth and the last are taken (a sanitizer build makes hundreds of them),
// and every call from there on.
struct Chosen {
    std::vector<Call> calls;
    std::size_t of;  // calls in the run
};

Chosen calls_to_cut(const std::string& log, const std::string& directory)
{
    std::vector<Call> calls;
    std::optional<std::size_t> first_in_directory;
    std::map<std::string, int> seen;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        auto call = call_of(line);
        if (!call)
            continue;
        int nth = ++seen[call->second];
        if (call->second != "execve" || nth > 1)
            calls.push_back({call->second, nth});
        if (!first_in_directory && !calls.empty() && line.find(directory) != std::string::npos)
            first_in_directory = calls.size() - 1;
    }
    std::size_t first = first_in_directory.value_or(0);
    // A call that only manages the process's memory changes nothing on the disk: a cut before
    // it is a cut before the next call that does. Their number varies from run to run in the
    // sanitizer build, where a call chosen from one run may never come in the next.
    static const std::set<std::string> memory_only = {
        "mmap", "munmap", "mremap", "mprotect", "madvise", "brk"};
    std::vector<Call> chosen;
    for (std::size_t i = 0; i < calls.size(); ++i)
        if ((i >= first || i % 8 == 0 || i + 1 == first) && !memory_only.contains(calls[i].name))
            chosen.push_back(calls[i]);
    return {chosen, calls.size()};
}

// The process held before `call`: strace has written the start of the call and not its end.
std::optional<std::string> held_process(const std::string& log, const Call& call)
{
    std::size_t last = log.rfind('\n');
    std::string started = last == std::string::npos ? log : log.substr(last + 1);
    auto current = call_of(started);
    if (!current || current->second != call.name)
        return std::nullopt;
    int before = 0;
    std::istringstream lines(log.substr(0, last == std::string::npos ? 0 : last));
    for (std::string line; std::getline(lines, line);)
        if (auto done = call_of(line); done && done->second == call.name)
            ++before;
    return before == call.nth - 1 ? std::optional(current->first) : std::nullopt;
}

// Whether the process is stopped by its tracer, and the time it has run: a process that stays
// stopped with the same run time has not run in between.
std::optional<std::string> stopped_run_time(const std::string& pid)
{
    auto stat = read_file("/proc/" + pid + "/stat").value_or("");
    auto time = read_file("/proc/" + pid + "/schedstat").value_or("");
    std::size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= stat.size() || stat[name_end + 2] != 't')
        return std::nullopt;
    return time.substr(0, time.find(' '));
}

// ---- the README's promise ----

struct Found {
    bool exists = false;
    bool plain = false;
    std::string bytes;
};

Found look(const std::string& path)
{
    struct stat status { };
    Found found;
    found.exists = lstat(path.c_str(), &status) == 0;
    found.plain = found.exists && S_ISREG(status.st_mode);
    if (found.plain)
        found.bytes = read_file(path).value_or("");
    return found;
}

std::string described(const Found& file, const std::string& source, const std::string& good)
{
    if (!file.exists)
        return "missing";
    if (!file.plain)
        return "not a plain file";
    if (file.bytes == source)
        return "the old font";
    if (file.bytes == good)
        return "the whole mend";
    bool prefix = good.compare(0, file.bytes.size(), file.bytes) == 0;
    return std::to_string(file.bytes.size()) + " bytes" +
        (prefix ? ", a start of the mend" : ", not the mend");
}

struct Verdict {
    bool kept;
    std::string found;  // what the two names hold
};

// Whether the files keep the README's promise: `directory` holds the font `name`, `above` is the
// current directory of the run (the same, or the root above it). A same-name run stopped at any
// instant leaves the old font under its name, or the whole mend under its name, or, the name
// free, the whole mend in the TEMP.#$% of the font's directory; once it has ended, the mend
// under its name and no TEMP.#$% anywhere. While the font is whole, a TEMP.#$% may hold a copy
// of the mend or a part of it.
Verdict judged(const std::string& directory, const std::string& above, const std::string& name,
    const std::string& source, const std::string& good, bool ended)
{
    Found font = look(directory + "/" + name);
    Found copy = look(directory + "/" + temporary);
    Found left = look(above + "/" + temporary);
    bool kept = ended ? font.plain && font.bytes == good && !copy.exists && !left.exists
                      : (font.plain && (font.bytes == source || font.bytes == good)) ||
            (!font.exists && copy.plain && copy.bytes == good);
    kept =
        kept && (font.plain || !font.exists) && (copy.plain || !copy.exists) && (left.plain || !left.exists);
    std::string found =
        name + ": " + described(font, source, good) + "; " + temporary + ": " + described(copy, source, good);
    if (above != directory)
        found += "; " + temporary + " above: " + described(left, source, good);
    return {kept, found};
}

// ---- the test ----

const std::string font = "font.fnt";

class PowerCut : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        CHARWELD_NEEDS_ROOT("mount ext4, xfs and btrfs from loop devices");
        ASSERT_EQ(private_mounts(), "");
        ASSERT_TRUE(have_strace()) << "this test needs strace (Debian: apt-get install strace)";
        ASSERT_EQ(mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=2g"), 0) << std::strerror(errno);
        mounted_tmpfs_ = true;
        for (const char* place : {"live", "cut"})
            dir_.make_directory(place, 0755);

        const FileSystem& system = GetParam().system;
        {
            int image = open(template_image().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ASSERT_GE(image, 0);
            ASSERT_EQ(ftruncate(image, system.size), 0);
            close(image);
        }
        std::vector<std::string> make = system.make;
        make.push_back(template_image());
        Ran made = run_tool(make, dir_ / "tool.out");
        ASSERT_EQ(made.status, 0) << "cannot make " << system.type << " (Debian: e2fsprogs, xfsprogs, "
                                  << "btrfs-progs): " << made.output;
        LoopMount fresh(template_image(), live(), system.type, 0, "");
        ASSERT_EQ(fresh.failure(), "");
        // Four MiB of bytes of every value: the tail copy takes several calls.
        source_ = pattern(std::size_t{4} << 20, 21);
        ASSERT_EQ(mkdir(fonts().c_str(), 0777), 0);
        int file = open((fonts() + "/" + font).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(file, 0);
        ASSERT_EQ(write(file, source_.data(), source_.size()), static_cast<ssize_t>(source_.size()));
        close(file);
    }

    void TearDown() override
    {
        if (mounted_tmpfs_)
            umount2(dir_.path().c_str(), MNT_DETACH);
    }

    [[nodiscard]] std::string template_image() const { return dir_ / "template.img"; }
    [[nodiscard]] std::string live_image() const { return dir_ / "live.img"; }
    [[nodiscard]] std::string cut_image() const { return dir_ / "cut.img"; }
    [[nodiscard]] std::string live() const { return dir_ / "live"; }
    [[nodiscard]] std::string fonts() const { return live() + "/fonts"; }

    // Where the run starts, and the font's name from there.
    [[nodiscard]] std::string here() const { return GetParam().from_above ? live() : fonts(); }
    [[nodiscard]] std::string typed() const { return GetParam().from_above ? "fonts/" + font : font; }

    // strace with its log in the tmpfs, then `options`, then the same-name run.
    [[nodiscard]] std::vector<std::string> traced_run(const std::vector<std::string>& options) const
    {
        std::vector<std::string> rest = {"-f"};
        rest.insert(rest.end(), options.begin(), options.end());
        rest.insert(rest.end(), {binary, typed(), typed()});
        return under_strace(dir_ / "log", rest);
    }

    // The copy of the disk at a cut, replayed as after a restart and mounted read-only.
    Verdict judged_cut(bool ended)
    {
        const FileSystem& system = GetParam().system;
        if (system.type == "ext4") {
            // The journal replayed (status 1 when there was one), then a check that finds nothing
            // to put right: the cut left a sound file system.
            Ran replay = run_tool({"e2fsck", "-y", "-E", "journal_only", cut_image()}, dir_ / "tool.out");
            Ran check = run_tool({"e2fsck", "-fn", cut_image()}, dir_ / "tool.out");
            if (replay.status > 1 || check.status != 0)
                return {false, "e2fsck: " + replay.output + check.output};
        }
        LoopMount cut(cut_image(), dir_ / "cut", system.type, MS_RDONLY, "");
        if (!cut.failure().empty())
            return {false, cut.failure()};
        std::string above = GetParam().from_above ? dir_ / "cut" : dir_ / "cut/fonts";
        return judged(dir_ / "cut/fonts", above, font, source_, mended(source_), ended);
    }

    TempDir dir_;
    bool mounted_tmpfs_ = false;
    std::string source_;
};

TEST_P(PowerCut, AtEveryCallOfASameNameMendTheFontIsWholeAndAfterTheExitMended)
{
    const FileSystem& system = GetParam().system;
    const std::string good = mended(source_);
    auto started = Clock::now();
    constexpr auto run_limit = scaled(std::chrono::seconds(30));

    // The traced run lists the calls; the disk right after its exit holds the mend.
    Chosen chosen;
    {
        ASSERT_TRUE(copy_image(template_image(), live_image()));
        LoopMount mounted(live_image(), live(), system.type, 0, system.options);
        ASSERT_EQ(mounted.failure(), "");
        Child run(traced_run({}), here(), dir_ / "run.out");
        ASSERT_EQ(run.wait(run_limit), 255) << read_file(dir_ / "run.out").value_or("");
        ASSERT_TRUE(copy_image(live_image(), cut_image()));
        chosen = calls_to_cut(read_file(dir_ / "log").value_or(""), fonts());
        mounted.unmount();
        Verdict after_exit = judged_cut(true);
        EXPECT_TRUE(after_exit.kept) << "cut right after the exit: " << after_exit.found;
    }
    ASSERT_GT(chosen.calls.size(), 10U) << read_file(dir_ / "log").value_or("");

    // strace holds the run before the call for `hold`; the copy must fall within it.
    auto hold = std::chrono::milliseconds(100);
    int cuts = 0;
    std::map<std::string, int> seen;  // what the cuts left, and how often
    for (std::size_t i = 0; i < chosen.calls.size();) {
        const Call& call = chosen.calls[i];
        SCOPED_TRACE("power cut before " + call.name + " #" + std::to_string(call.nth) + " on " +
            system.type + (GetParam().from_above ? ", from above" : ""));
        ASSERT_TRUE(copy_image(template_image(), live_image()));
        LoopMount mounted(live_image(), live(), system.type, 0, system.options);
        ASSERT_EQ(mounted.failure(), "");
        auto microseconds = std::chrono::duration_cast<std::chrono::microseconds>(hold).count();
        Child run(traced_run({"-e",
                      "inject=" + call.name + ":when=" + std::to_string(call.nth) +
                          ":delay_enter=" + std::to_string(microseconds)}),
            here(), dir_ / "run.out");

        // The run is held once strace has begun the call in its log and the run is stopped.
        std::optional<std::string> held;  // the run's process
        std::string run_time;             // the time it had run then
        for (auto until = Clock::now() + run_limit; !held && !run.ended() && Clock::now() < until;
             std::this_thread::sleep_for(std::chrono::microseconds(300))) {
            auto process = held_process(read_file(dir_ / "log").value_or(""), call);
            if (auto time = process ? stopped_run_time(*process) : std::nullopt) {
                held = process;
                run_time = *time;
            }
        }
        // The power cut. A run that is still stopped and has not run since was held throughout.
        bool cut = held && copy_image(live_image(), cut_image());
        bool within_hold = cut && held_process(read_file(dir_ / "log").value_or(""), call) &&
            stopped_run_time(*held) == run_time;

        EXPECT_EQ(run.wait(run_limit), 255) << read_file(dir_ / "run.out").value_or("");
        EXPECT_TRUE(read_file(fonts() + "/" + font) == good) << "the held run did not mend the font";
        mounted.unmount();
        ASSERT_TRUE(held) << "the run never reached the call";
        if (!within_hold) {
            ASSERT_LT(hold, scaled(std::chrono::seconds(5))) << "the copy never fits in the hold";
            hold *= 2;
            continue;
        }
        Verdict verdict = judged_cut(false);
        EXPECT_TRUE(verdict.kept) << verdict.found;
        ++seen[verdict.found];
        ++cuts;
        ++i;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::printf("%s%s: a power cut before %d of the %zu calls of a same-name mend, %.1f s (hold %lld ms)\n",
        system.type.c_str(), GetParam().from_above ? " from above" : "", cuts, chosen.of, seconds,
        static_cast<long long>(hold.count()));
    for (const auto& [found, times] : seen)
        std::printf("  %3d cuts: %s\n", times, found.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, PowerCut, ::testing::ValuesIn(cases), [](const ::testing::TestParamInfo<Case>& each) {
        return each.param.system.type + (each.param.from_above ? "_from_above" : "");
    });

}  // namespace
}  // namespace charweld::test
