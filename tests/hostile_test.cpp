// Hostile inputs, from outside: pipes and FIFOs that never end or never open, files that say
// they are empty, files planted by another user, console text aimed at the font itself.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"

namespace charweld::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// charweld started in the background, standard output on a pipe, so that a test can signal
// it while it waits and see how soon it ends.
class Started {
public:
    Started(const std::vector<std::string>& args, const std::string& directory)
        : run_(charweld_argv(args), {.output = out_.ends[1], .directory = directory})
    {
        close(out_.ends[1]);
    }
    ~Started() { close(out_.ends[0]); }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;

    // Reads standard output until `text` is in it or the time is up.
    bool wait_for(const std::string& text, std::chrono::milliseconds limit = 10s)
    {
        auto deadline = Clock::now() + scaled(limit);
        while (output_.find(text) == std::string::npos && Clock::now() < deadline)
            pump(50);
        return output_.find(text) != std::string::npos;
    }

    // Signals the run and gives the time it took to end, or nothing when it did not end
    // within the limit (it is then killed).
    std::optional<std::chrono::milliseconds> signal_and_time(int signal, std::chrono::milliseconds limit = 5s)
    {
        auto sent = Clock::now();
        kill(run_.pid(), signal);
        while (Clock::now() < sent + scaled(limit)) {
            if (run_.ended()) {
                auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
                status_ = run_.signal != 0 ? 1000 + run_.signal : run_.status;
                while (pump(100)) { }
                return took;
            }
            std::this_thread::sleep_for(1ms);
        }
        return std::nullopt;
    }

    [[nodiscard]] int status() const { return status_; }
    [[nodiscard]] const std::string& output() const { return output_; }

private:
    bool pump(int timeout_ms)
    {
        struct pollfd watched = {out_.ends[0], POLLIN, 0};
        if (poll(&watched, 1, timeout_ms) <= 0)
            return false;
        char buffer[4096];
        ssize_t got = read(out_.ends[0], buffer, sizeof buffer);
        if (got <= 0)
            return false;
        output_.append(buffer, static_cast<std::size_t>(got));
        return true;
    }

    struct Pipe {
        Pipe()
        {
            if (pipe2(ends, O_CLOEXEC) != 0)
                throw std::runtime_error("pipe");
        }
        int ends[2] = {-1, -1};
    } out_;
    Child run_;
    int status_ = -1;
    std::string output_;
};

TEST(Hostile, APipeOrAFifoAsTheSourceIsReadToItsEnd)
{
    TempDir dir;
    const std::string source = pattern(300000, 5);
    dir.write("s", source);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0666), 0);
    struct Case {
        const char* line;
        const char* shown;
    };
    // A pipe that delivers a little, pauses, then the rest: a short read is no end.
    const Case cases[] = {
        {"cat s | $CHARWELD /dev/stdin d", "/DEV/STDIN"},
        {"{ head -c 100 s; sleep 0.3; tail -c +101 s; } | $CHARWELD /dev/stdin d", "/DEV/STDIN"},
        {"cat s > fifo & $CHARWELD fifo d; status=$?; wait; exit $status", "FIFO"},
    };
    for (const auto& c : cases) {
        std::remove((dir / "d").c_str());
        Outcome run = shell(std::string("CHARWELD=") + binary + "; " + c.line, dir.path());
        EXPECT_EQ(run.status, 255) << c.line;
        EXPECT_EQ(run.output, progress_output(c.shown, "D")) << c.line;
        EXPECT_TRUE(dir.read("d") == mended(source)) << c.line;
    }
}

TEST(Hostile, AFileThatSaysItIsEmptyIsCopiedWhole)
{
    TempDir dir;
    auto kernel_symbols = read_file("/proc/kallsyms");
    ASSERT_TRUE(kernel_symbols && kernel_symbols->size() > 100000) << "/proc/kallsyms is needed";
    struct stat status { };
    ASSERT_EQ(stat("/proc/kallsyms", &status), 0);
    ASSERT_EQ(status.st_size, 0) << "procfs says its files are empty";
    Outcome run = run_charweld({"/proc/kallsyms", "k"}, {.directory = dir.path()});
    EXPECT_EQ(run.output, progress_output("/PROC/KALLSYMS", "K"));
    auto copy = dir.read("k");
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->size(), kernel_symbols->size() - 92);
    EXPECT_TRUE(*copy == mended(*kernel_symbols));
}

// A run that waits in a call (an opening, a read, a write) still ends soon after a break: the
// destination holds what was written, the source is untouched.
TEST(Hostile, ABreakEndsARunThatWaits)
{
    struct Case {
        const char* what;
        const char* source_writer;  // shell line feeding the FIFO "in", or nothing
        const char* destination;    // "out" is a FIFO
        const char* destination_reader;
        int signal;
    };
    const Case cases[] = {
        {"an opening of a FIFO that nobody reads", nullptr, "out", nullptr, SIGINT},
        {"an opening of a FIFO that nobody reads", nullptr, "out", nullptr, SIGTERM},
        {"a read of a source that stalls", "{ head -c 5000 s; sleep 30; } > in", "d", nullptr, SIGINT},
        {"a read of a source that stalls", "{ head -c 5000 s; sleep 30; } > in", "d", nullptr, SIGHUP},
        {"a write to a reader that stalls", nullptr, "out", "sleep 30 < out", SIGINT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", signal " + std::to_string(c.signal));
        TempDir dir;
        const std::string source = pattern(4 << 20, 6);
        dir.write("s", source);
        ASSERT_EQ(mkfifo((dir / "in").c_str(), 0666), 0);
        ASSERT_EQ(mkfifo((dir / "out").c_str(), 0666), 0);
        std::optional<Child> helper;
        if (const char* line = c.source_writer ? c.source_writer : c.destination_reader)
            helper.emplace(std::vector<std::string>{"/bin/sh", "-c", line},
                ChildSetup{.input = ChildSetup::inherited,
                    .output = ChildSetup::inherited,
                    .directory = dir.path(),
                    .own_group = true});
        Started run({c.source_writer ? "in" : "s", c.destination}, dir.path());
        ASSERT_TRUE(run.wait_for("==>"));
        std::this_thread::sleep_for(300ms);  // long enough to be waiting in the call
        auto took = run.signal_and_time(c.signal);
        helper.reset();
        ASSERT_TRUE(took) << "the run did not end after the break";
        EXPECT_LT(took->count(), 1000);
        std::printf("%s: ended %lld ms after the signal\n", c.what, static_cast<long long>(took->count()));
        EXPECT_EQ(run.status(), 255);
        EXPECT_NE(run.output().find("*Break*"), std::string::npos) << run.output();
        EXPECT_EQ(dir.read("s"), source);
        if (std::string(c.destination) == "d") {
            EXPECT_TRUE(is_prefix(dir.read("d"), mended(source.substr(0, 5000))));
        }
    }
}

// A reader that drains a FIFO slowly (64 KiB every 15 ms) into a file, as a slow consumer of
// a pipeline would, and stops once it holds `pause_at` bytes until it is told to go on: so the
// break comes while the run stands where the test chose, however fast or busy the machine is.
// It ends at the FIFO's end, and is killed after 20 s (scaled for slow builds).
class SlowReader {
public:
    SlowReader(const std::string& fifo, const std::string& into, std::size_t pause_at)
    {
        if (pipe2(paused_, O_CLOEXEC) != 0 || pipe2(go_on_, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ != 0) {
            close(paused_[1]);
            close(go_on_[0]);
            return;
        }
        alarm(20 * timeout_factor);
        int in = open(fifo.c_str(), O_RDONLY);
        int out = open(into.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char> block(64 << 10);
        std::size_t held = 0;
        for (bool told = false;;) {
            if (!told && held >= pause_at) {
                char byte = 0;
                if (write(paused_[1], &byte, 1) != 1 || read(go_on_[0], &byte, 1) != 1)
                    _exit(2);
                told = true;
            }
            // Never past the point before it is told to go on.
            std::size_t wanted = told ? block.size() : std::min(block.size(), pause_at - held);
            ssize_t got = read(in, block.data(), wanted);
            if (got <= 0 || write(out, block.data(), static_cast<std::size_t>(got)) != got)
                _exit(got == 0 ? 0 : 1);
            held += static_cast<std::size_t>(got);
            std::this_thread::sleep_for(15ms);
        }
    }
    ~SlowReader()
    {
        close(paused_[0]);
        close(go_on_[1]);
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    SlowReader(const SlowReader&) = delete;
    SlowReader& operator=(const SlowReader&) = delete;

    // Whether the reader has opened the FIFO and holds its `pause_at` bytes within the time; it
    // then takes nothing more until go_on_to_the_end.
    bool paused(std::chrono::milliseconds limit = 20s)
    {
        struct pollfd watched = {paused_[0], POLLIN, 0};
        char byte = 0;
        return poll(&watched, 1, static_cast<int>(scaled(limit).count())) == 1 &&
            read(paused_[0], &byte, 1) == 1;
    }

    // Lets the reader drain the rest, and gives whether it met the FIFO's end within the time.
    bool go_on_to_the_end()
    {
        char byte = 0;
        if (write(go_on_[1], &byte, 1) != 1)
            return false;
        int status = 0;
        ended_ = waitpid(pid_, &status, 0) == pid_;
        return ended_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    pid_t pid_ = -1;
    bool ended_ = false;
    int paused_[2] = {-1, -1};  // the reader says it holds its bytes
    int go_on_[2] = {-1, -1};   // the test tells it to read on
};

TEST(Hostile, ABreakWhileASlowReaderDrainsTheDestinationLeavesAPrefixOfTheMend)
{
    const std::string source = pattern(std::size_t{8} << 20, 12);
    const std::string good = mended(source);
    // Where the reader stands when the break comes, taking nothing more until the run has
    // ended: the FIFO opened and nothing taken (the run at its opening, or with the pipe full),
    // a first block, a little more than a megabyte, half the mend.
    const std::size_t points[] = {0, 64 << 10, (1 << 20) + 4096, 4 << 20};
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        for (std::size_t point : points) {
            SCOPED_TRACE("signal " + std::to_string(signal) + " once the reader holds " +
                std::to_string(point) + " bytes");
            TempDir dir;
            dir.write("s", source);
            ASSERT_EQ(mkfifo((dir / "out").c_str(), 0666), 0);
            SlowReader reader(dir / "out", dir / "got", point);
            Started run({"s", "out"}, dir.path());
            ASSERT_TRUE(run.wait_for("==>"));
            ASSERT_TRUE(reader.paused()) << "the reader never got its bytes";
            ASSERT_TRUE(run.signal_and_time(signal)) << "the run did not end after the break";
            ASSERT_TRUE(reader.go_on_to_the_end());
            EXPECT_NE(run.output().find("*Break*"), std::string::npos) << run.output();
            auto got = dir.read("got");
            ASSERT_TRUE(got);
            EXPECT_GE(got->size(), point);
            EXPECT_LT(got->size(), good.size()) << "the break came after the whole copy";
            EXPECT_TRUE(is_prefix(got, good)) << got->size() << " bytes, not a prefix of the mend";
            EXPECT_EQ(dir.read("s"), source);
        }
}

TEST(Hostile, ATemporaryFilePlantedByAnotherUserIsRefused)
{
    CHARWELD_NEEDS_ROOT("plant a file as another user (65534)");
    TempDir dir;
    dir.make_directory("shared", 01777);
    const std::string source = pattern(5000, 7);
    dir.write("shared/f.fnt", source);
    // Another user plants a file open to all under the temporary name.
    Outcome planted = run_program({"sh", "-c", "umask 0; printf planted > 'TEMP.#$%'"},
        {.directory = dir / "shared", .unprivileged = true});
    ASSERT_EQ(planted.status, 0);
    struct stat before { };
    ASSERT_EQ(stat((dir / ("shared/" + temporary)).c_str(), &before), 0);
    ASSERT_NE(before.st_uid, geteuid());

    Outcome run = run_charweld({"f.fnt", "f.fnt"}, {.directory = dir / "shared"});
    EXPECT_EQ(run.output, progress_output("F.FNT", "F.FNT") + report("Path/File access error", "0110"));
    EXPECT_EQ(dir.read("shared/f.fnt"), source);
    EXPECT_EQ(dir.read("shared/" + temporary), "planted");
    struct stat after { };
    ASSERT_EQ(stat((dir / "shared/f.fnt").c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, geteuid()) << "the font changed hands";
}

TEST(Hostile, ASameNameMendKeepsTheFontsPermissionsOwnerAndGroup)
{
    CHARWELD_NEEDS_ROOT("give fonts to other owners and groups (chown)");
    struct Case {
        int mode;
        uid_t owner;
        gid_t group;
    };
    const Case cases[] = {{0600, 0, 0}, {0640, 65534, 65534}, {0751, 65534, 0}, {0444, 0, 65534}};
    for (const auto& c : cases) {
        TempDir dir;
        const std::string source = pattern(3000, 8);
        dir.write("f.fnt", source, c.mode);
        ASSERT_EQ(chown((dir / "f.fnt").c_str(), c.owner, c.group), 0);
        Outcome run = run_charweld({"f.fnt", "f.fnt"}, {.directory = dir.path()});
        EXPECT_EQ(run.output, progress_output("F.FNT", "F.FNT"));
        EXPECT_TRUE(dir.read("f.fnt") == mended(source));
        struct stat status { };
        ASSERT_EQ(stat((dir / "f.fnt").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, static_cast<mode_t>(c.mode)) << std::oct << c.mode;
        EXPECT_EQ(status.st_uid, c.owner);
        EXPECT_EQ(status.st_gid, c.group);
    }
    // A user who may not give the file away keeps it, with its permissions.
    TempDir dir;
    dir.write("f.fnt", pattern(3000, 9), 0604);
    ASSERT_EQ(chown(dir.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown((dir / "f.fnt").c_str(), 65534, 65534), 0);
    run_charweld({"f.fnt", "f.fnt"}, {.directory = dir.path(), .unprivileged = true});
    EXPECT_TRUE(dir.read("f.fnt") == mended(pattern(3000, 9)));
    struct stat status { };
    ASSERT_EQ(stat((dir / "f.fnt").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0604U);
}

TEST(Hostile, StandardOutputIsRefusedAsTheDestination)
{
    for (const char* destination : {"/dev/stdout", "out"}) {
        TempDir dir;
        dir.write("s", pattern(3000, 10));
        std::string shown = destination == std::string("out") ? "OUT" : "/DEV/STDOUT";
        Outcome run = run_charweld({"s", destination}, {.directory = dir.path(), .output_to = dir / "out"});
        EXPECT_EQ(run.status, 255);
        EXPECT_EQ(dir.read("out"), progress_output("S", shown) + report("File already open", "0110"))
            << destination;
        EXPECT_EQ(dir.read("s"), pattern(3000, 10));
    }
}

TEST(Hostile, StandardOutputOntoTheFontGetsNothingAndTheReportGoesToStandardError)
{
    struct Case {
        const char* line;  // standard error goes to "err"
        const char* step;
    };
    const Case cases[] = {
        {"$CHARWELD a.fnt b.fnt >> a.fnt 2> err", "0100"},
        {"$CHARWELD a.fnt b.fnt 1<> a.fnt 2> err", "0100"},
        {"$CHARWELD A.FNT b.fnt >> link.fnt 2> err", "0100"},
        {"$CHARWELD a.fnt a.fnt >> a.fnt 2> err", "0110"},
        {"$CHARWELD a.fnt A.FNT >> A.FNT 2> err", "0110"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        TempDir dir;
        const std::string font = pattern(3000, 13);
        dir.write("a.fnt", font);
        dir.write("A.FNT", font);
        ASSERT_EQ(symlink("A.FNT", (dir / "link.fnt").c_str()), 0);
        Outcome run = shell(std::string("CHARWELD=") + binary + "; " + c.line, dir.path());
        EXPECT_EQ(run.status, 255);
        EXPECT_TRUE(dir.read("a.fnt") == font && dir.read("A.FNT") == font) << "a font was written";
        EXPECT_EQ(dir.read("err"), report("File already open", c.step));
        EXPECT_EQ(dir.read("b.fnt"), must_not_exist) << "no file may be touched";
        EXPECT_EQ(dir.read(temporary), must_not_exist) << "no file may be touched";
    }
}

// With no null device to put on a closed standard handle, the font may not take its number and
// receive the report.
TEST(Hostile, AClosedStandardOutputWithoutANullDeviceTakesNoFont)
{
    CHARWELD_NEEDS_ROOT("mount an empty /dev in a mount namespace of its own");
    TempDir dir;
    const std::string font = pattern(3000, 14);
    dir.write("s", font);
    // The binary is run through a descriptor held from before the mount, since the build tree
    // may lie under /dev (a checkout in /dev/shm).
    const std::string in_namespace = std::string("unshare --mount --propagation private sh -c '") +
        "exec 3<" + binary + " && mount -t tmpfs none /dev && test ! -e /dev/null && " +
        "/proc/self/fd/3 s nodir/d >&- 2>&-; /proc/self/fd/3 s d >&- 2>&-; echo $? > status'";
    Outcome run = shell(in_namespace, dir.path());
    ASSERT_TRUE(dir.read("status"))
        << "cannot mount an empty /dev in a mount namespace of its own (root with CAP_SYS_ADMIN): "
        << run.output;
    EXPECT_EQ(dir.read("status"), "255\n");
    EXPECT_TRUE(dir.read("s") == font) << "the failure report went into the source";
    EXPECT_TRUE(dir.read("d") == mended(font));
}

TEST(Hostile, TheSecondNameMayNotBeTheTemporaryFile)
{
    TempDir dir;
    const std::string font = pattern(3000, 11);
    dir.write("temp.#$%", font);
    Outcome run = run_charweld({"temp.#$%", temporary}, {.directory = dir.path()});
    EXPECT_EQ(run.output, progress_output(temporary, temporary) + report("File already open", "0110"));
    EXPECT_EQ(dir.read("temp.#$%"), font);
    EXPECT_FALSE(dir.read(temporary)) << "refused before the temporary file was made";

    // The same file under another name: the second name a link to the temporary file.
    TempDir linked;
    linked.write("alias", font);
    ASSERT_EQ(symlink(temporary.c_str(), (linked / "ALIAS").c_str()), 0);
    Outcome through_link = run_charweld({"alias", "ALIAS"}, {.directory = linked.path()});
    EXPECT_EQ(through_link.output, progress_output("ALIAS", "ALIAS") + report("File already open", "0110"));
    EXPECT_EQ(linked.read("alias"), font);
    EXPECT_FALSE(linked.read(temporary)) << "the temporary file just made is left";
}

// The destination is cut at its closing even when nothing was written to it.
TEST(Hostile, AFailureBeforeTheFirstWriteStillCutsAnExistingDestination)
{
    TempDir dir;
    dir.make_directory("s");
    dir.write("d", "old content");
    // A directory as the source fails at its opening: the destination is not opened yet.
    Outcome at_opening = run_charweld({"s", "d"}, {.directory = dir.path()});
    EXPECT_EQ(at_opening.output, progress_output("S", "D") + report("Path/File access error", "0100"));
    EXPECT_EQ(dir.read("d"), "old content");
    // A source that cannot be read fails after the destination is open: it is cut at closing.
    Outcome after_opening = run_charweld({"/proc/self/mem", "d"}, {.directory = dir.path()});
    EXPECT_EQ(
        after_opening.output, progress_output("/PROC/SELF/MEM", "D") + report("Device I/O error", "0120"));
    EXPECT_EQ(dir.read("d"), "");
}

}  // namespace
}  // namespace charweld::test
