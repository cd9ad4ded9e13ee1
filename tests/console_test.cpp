// The console: the lines the run writes and how names show in them, the fit rule that puts a
// name on a line of its own, standard output redirected, full or closed, and the break key and
// the requests to end as signals: what a break ends, how soon, and what it leaves. What needs a
// real terminal (the clear, the prompt and its key, the interrupt key typed, a stop) is in
// terminal_test.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fault_host.h"
#include "front/console.h"
#include "harness.h"
#include "in_process.h"

namespace charweld {
namespace {

// How many columns the line the console writes on has left, as its fit rule shows them: the
// widest text of plain letters that a copy of the console still puts on that line; 0 at the
// start of a line, where any text goes. What the copies write is taken back from `output`.
unsigned columns_left(const Console& console, std::string& output)
{
    std::size_t before = output.size();
    auto written = [&](unsigned width) {
        Console copy(console);
        copy.print_text(std::string(width, 'x'));
        copy.flush();
        std::size_t count = output.size() - before;
        output.resize(before);
        return count - width;  // what was waiting, and a line end put before the text
    };
    std::size_t waiting = written(1);  // a text of one column always goes on the line
    for (unsigned width = 2; width <= 1000; ++width)
        if (written(width) > waiting)
            return width - 1;
    return 0;
}

// A system whose standard descriptors are a terminal of 40 columns (none with `terminal` false).
struct TerminalSystem : test::FaultSystem, test::TestTerminals {
    TerminalSystem() { width = 40; }
};

// A console over `system` as the run makes it: on the host of that system, probed.
struct ProbedConsole {
    ProbedConsole(os::posix::System& system, os::posix::Terminals& terminals)
        : host(system, terminals, os::posix::Terminal::AtEnd::restore)
    {
        console.probe_console();
    }
    explicit ProbedConsole(TerminalSystem& system) : ProbedConsole(system, system) { }
    explicit ProbedConsole(os::posix::System& system) : ProbedConsole(system, os::posix::no_terminals()) { }
    os::posix::PosixHost host;
    Console console{host.terminal};
};

TEST(Console, OnATerminalControlBytesShowAsQuestionMarksAndTheCursorWraps)
{
    TerminalSystem system;
    ProbedConsole probed(system);
    Console& console = probed.console;
    Console after_a_letter(console);
    after_a_letter.print_text("a");
    EXPECT_EQ(columns_left(after_a_letter, system.output), 39U);  // 40 columns
    console.clear_screen();
    console.print_text(std::string("a\x1b[2Jb\n\x7f", 8));
    console.flush();
    EXPECT_EQ(system.output, std::string("\x1b[H\x1b[2J") + "a?[2Jb??");
    console.print_text(std::string(32, 'x'));  // ends exactly at the last column, wraps
    EXPECT_EQ(columns_left(console, system.output), 0U);
    console.print_line("y");
    EXPECT_EQ(system.output.substr(system.output.size() - 3), "y\r\n");

    // C1 controls too, as bytes outside a character (0x80 to 0x9F) or as the characters
    // U+0080 to U+009F; other characters, and bytes that begin none, are shown as they are.
    std::size_t before = system.output.size();
    console.print_text("\xc2\x9b"
                       "2J\x9b"
                       "2J\xc2\x85\xc3\xa9\xe2\x80\x99\xe9\xc2\xa0\xc2");
    console.flush();
    EXPECT_EQ(system.output.substr(before), "?2J?2J?\xc3\xa9\xe2\x80\x99\xe9\xc2\xa0\xc2");
}

// Which bytes of a name form a UTF-8 character, as the README's rule for a terminal shows them:
// a well-formed character other than U+0080 to U+009F is sent as it is and takes its columns; of
// anything else each byte stands alone, and a byte 0x80 to 0x9F (or below 0x20, or 0x7F) shows
// as '?', any other as it is. Each text stands between two letters, one column each.
TEST(Console, OnATerminalOnlyWellFormedUtf8IsShownAsACharacter)
{
    struct Row {
        const char* what;
        std::string text;
        std::string shown;
        unsigned columns;
    };
    const Row rows[] = {
        // Well-formed, at the edges of each length.
        {"U+00A0, the first after the C1 controls", "\xc2\xa0", "\xc2\xa0", 1},
        {"U+07FF, the last of two bytes", "\xdf\xbf", "\xdf\xbf", 1},
        {"U+0800, the first of three", "\xe0\xa0\x80", "\xe0\xa0\x80", 1},
        {"U+D7FF, just below the surrogates", "\xed\x9f\xbf", "\xed\x9f\xbf", 1},
        {"U+E000, just above them", "\xee\x80\x80", "\xee\x80\x80", 1},
        {"U+FFFD", "\xef\xbf\xbd", "\xef\xbf\xbd", 1},
        {"U+10000, the first of four", "\xf0\x90\x80\x80", "\xf0\x90\x80\x80", 1},
        {"U+10FFFF, the last code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf", 1},
        {"U+4E00, wide", "\xe4\xb8\x80", "\xe4\xb8\x80", 2},
        // C1 controls as characters: one '?' each.
        {"U+0080", "\xc2\x80", "?", 1},
        {"U+009F", "\xc2\x9f", "?", 1},
        {"U+0085 twice", "\xc2\x85\xc2\x85", "??", 2},
        // Overlong forms: no character, each byte alone.
        {"overlong NUL in two bytes", "\xc0\x80", "\xc0?", 2},
        {"overlong '/' in two bytes", "\xc1\xaf", "\xc1\xaf", 2},
        {"overlong U+009B in two bytes", "\xc1\x9b", "\xc1?", 2},
        {"overlong U+07FF in three bytes", "\xe0\x9f\xbf", "\xe0?\xbf", 3},
        {"overlong NUL in three bytes", "\xe0\x80\x80", "\xe0??", 3},
        {"overlong U+FFFF in four bytes", "\xf0\x8f\xbf\xbf", "\xf0?\xbf\xbf", 4},
        {"overlong U+009B in four bytes", "\xf0\x80\x82\x9b", "\xf0???", 4},
        // Surrogates, encoded alone or as a pair: no character.
        {"U+D800", "\xed\xa0\x80", "\xed\xa0?", 3},
        {"U+DFFF", "\xed\xbf\xbf", "\xed\xbf\xbf", 3},
        {"a surrogate pair", "\xed\xa0\xbd\xed\xb8\x80", "\xed\xa0\xbd\xed\xb8?", 6},
        // Past U+10FFFF, and leads that begin nothing.
        {"U+110000", "\xf4\x90\x80\x80", "\xf4???", 4},
        {"a lead F5", "\xf5\x80\x80\x80", "\xf5???", 4},
        {"a lead F8 of a five-byte form", "\xf8\x88\x80\x80\x80", "\xf8????", 5},
        {"FF", "\xff", "\xff", 1},
        // Truncated: a lead without all its continuation bytes.
        {"a lead C3 alone", "\xc3", "\xc3", 1},
        {"a lead E4 and one of two", "\xe4\xb8", "\xe4\xb8", 2},
        {"a lead F4 and two of three", "\xf4\x8f\xbf", "\xf4?\xbf", 3},
        {"a lead E2 and one of two", "\xe2\x82", "\xe2?", 2},
        {"a lead F0 and two of three", "\xf0\x9f\x98", "\xf0??", 3},
        {"a lead cut short by a letter", "\xe2\x82x", "\xe2?x", 3},
        {"a lead cut short by a control", "\xc3\x1b", "\xc3?", 2},
        // Continuation bytes alone.
        {"a lone 0x80", "\x80", "?", 1},
        {"a lone 0xBF", "\xbf", "\xbf", 1},
        {"a continuation byte after a whole character", "\xc3\xa9\x9b", "\xc3\xa9?", 2},
    };
    for (const Row& row : rows) {
        TerminalSystem system;
        ProbedConsole probed(system);
        Console& console = probed.console;
        console.print_text("a" + row.text + "b");
        console.flush();
        EXPECT_EQ(system.output, "a" + row.shown + "b") << row.what;
        // At column row.columns + 3 of the terminal's 40.
        EXPECT_EQ(columns_left(console, system.output), 38 - row.columns) << row.what;
    }
}

// On a terminal a text takes the columns the terminal gives it; redirected, one per byte. On
// the terminal of 40 columns the progress line's first item leaves 21.
TEST(Console, TheFitRuleCountsColumnsOnATerminalAndBytesWhenRedirected)
{
    auto times = [](const std::string& piece, int count) {
        std::string text;
        for (int i = 0; i < count; ++i)
            text += piece;
        return text;
    };
    const std::string wide = "\xe5\xad\x97", precomposed = "\xc3\xa9", combining = "e\xcc\x81",
                      emoji = "\xf0\x9f\x98\x80";
    struct Row {
        std::string name;
        bool terminal;
        bool new_line;
    };
    const Row rows[] = {
        {std::string(21, 'a'), true, false}, {std::string(22, 'a'), true, true},
        {times(wide, 10) + "a", true, false},  // 21 columns, 31 bytes
        {times(wide, 11), true, true}, {times(emoji, 10) + "a", true, false}, {times(emoji, 11), true, true},
        {times(precomposed, 21), true, false}, {times(precomposed, 22), true, true},
        {times(combining, 21), true, false},  // 21 columns, 63 bytes
        {times(combining, 22), true, true},
        {std::string(20, 'a') + "\x1b", true, false},  // a control shows as one '?'
        {std::string(20, 'a') + "\xc2\x9b", true, false},
        // Redirected, with no terminal to tell a width: 61 of 80 left, counted in bytes.
        {times(precomposed, 30) + "a", false, false}, {times(precomposed, 31), false, true},
        {times(combining, 20) + "a", false, false},
        {times(combining, 21), false, true},  // 21 columns, but 63 bytes
    };
    for (const Row& row : rows) {
        TerminalSystem system;
        system.terminal = row.terminal;
        ProbedConsole probed(system);
        Console& console = probed.console;
        console.print_text(std::string(19, '-'));
        console.print_text(row.name);
        console.flush();
        EXPECT_EQ(system.output.find("\r\n") != std::string::npos, row.new_line)
            << (row.terminal ? "terminal: " : "redirected: ") << row.name;
    }
}

// The cursor as the terminal moves it: a wide character that finds one column left goes whole
// to the next line, and a combining mark moves nothing.
TEST(Console, OnATerminalTheColumnFollowsWideCharactersAcrossTheLineEnd)
{
    TerminalSystem system;
    ProbedConsole probed(system);
    Console& console = probed.console;
    console.print_text(std::string(39, 'a'));
    EXPECT_EQ(columns_left(console, system.output), 1U);
    console.print_text("e\xcc\x81");  // at the start of the next line, after the wrap
    EXPECT_EQ(columns_left(console, system.output), 0U);
    console.print_text("\xcc\x81");
    EXPECT_EQ(columns_left(console, system.output), 0U);
    console.print_line("");
    console.print_text("a");
    console.print_text(std::string(41, 'b') + "\xe5\xad\x97");  // on a line of its own, 41 + 2
    EXPECT_EQ(columns_left(console, system.output), 37U);       // at column 4
    console.print_line("");
    console.print_text(std::string(39, 'c') + "\xe5\xad\x97");  // one column left: wraps whole
    EXPECT_EQ(columns_left(console, system.output), 38U);       // at column 3
}

TEST(Console, RedirectedOutputGetsNoClearAndTranslatedLineEnds)
{
    test::FaultSystem system;
    ProbedConsole probed(system);
    Console& console = probed.console;
    Console after_a_letter(console);
    after_a_letter.print_text("a");
    EXPECT_EQ(columns_left(after_a_letter, system.output), 79U);  // 80 columns
    console.clear_screen();
    console.print_text(std::string("a\rb\nc\0d\x1b\x9b\xc2\x85", 11));
    console.flush();
    EXPECT_EQ(system.output, std::string("a\r\nb\r\ncd\x1b\x9b\xc2\x85"));
    EXPECT_EQ(columns_left(console, system.output), 74U);  // at column 7
}

}  // namespace
}  // namespace charweld

namespace charweld::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- the lines of the built binary ----

TEST(Console, HowNamesAreShown)
{
    std::vector<Row> rows;
    // "Mending Font file  " takes 19 columns of 80: a 61-character name still fits.
    for (std::size_t length : {std::size_t{61}, std::size_t{62}}) {
        std::string shown = std::string(length - 4, 'A') + ".FNT";
        rows.push_back({.title = "the fit rule with a name of " + std::to_string(length),
            .before = {{std::string(length - 4, 'a') + ".fnt", ""}},
            .args = {std::string(length - 4, 'a') + ".fnt", "d"},
            .output = banner + "Mending Font file  " + (length == 62 ? "\r\n" : "") + shown +
                (length == 62 ? "  ==>  D\r\n" : "\r\n  ==>  D\r\n")});
    }
    // Control bytes are word bytes; the name rule then refuses them.
    rows.push_back({.title = "a line feed in a name is written as a line end when redirected",
        .args = {"a\nb", "d"},
        .output = progress_output("A\r\nB", "D") + report("Bad file name", "0100")});
    const std::string high = "\xe9t\xe9\x80\xff.fnt";
    rows.push_back({.title = "high bytes are word bytes and keep their value",
        .before = {{high, pattern(300)}},
        .args = {high, "\x0c\x1a"},
        .output = progress_output("\xe9T\xe9\x80\xff.FNT", "\x0c\x1a") + report("Bad file name", "0110")});
    for (const Row& row : rows)
        check_row(row);
}

TEST(Console, RedirectedOutputHoldsExactlyTheLinesOfTheRun)
{
    TempDir dir;
    dir.write("s", source_bytes);
    run_charweld({"s", "d"}, {.directory = dir.path(), .output_to = dir / "out"});
    EXPECT_EQ(dir.read("out"), progress_output("S", "D"));
    run_charweld({"s", "nodir/d"}, {.directory = dir.path(), .output_to = dir / "out"});
    EXPECT_EQ(dir.read("out"), progress_output("S", "NODIR/D") + report("Path not found", "0110"));
}

TEST(Console, StandardOutputThatCannotBeWrittenDoesNotStopTheMend)
{
    for (const char* output : {"/dev/full", "closed"}) {
        TempDir dir;
        dir.write("s", source_bytes);
        Outcome run = run_charweld({"s", "d"}, {.directory = dir.path(), .output_to = output});
        EXPECT_EQ(run.status, 255) << output;
        EXPECT_TRUE(dir.read("d") == mended(source_bytes)) << output;
        EXPECT_EQ(dir.read("s"), source_bytes) << "no console text may land in a file";
    }
}

TEST(Console, AClosedPipeOnStandardOutputDoesNotStopTheMend)
{
    TempDir dir;
    dir.write("s", source_bytes);
    // The reader of standard output is gone before the run writes: SIGPIPE must not end it.
    Outcome run = run_charweld({"s", "d"}, {.directory = dir.path(), .in_child = [] {
                                                int ends[2];
                                                if (pipe(ends) != 0)
                                                    _exit(119);
                                                dup2(ends[1], STDOUT_FILENO);
                                                close(ends[0]);
                                                close(ends[1]);
                                            }});
    EXPECT_EQ(run.status, 255);
    EXPECT_TRUE(dir.read("d") == mended(source_bytes));
}

// With no null device to put on a closed standard handle, the font may not take its number and
// receive the report.
TEST(Console, AClosedStandardOutputWithoutANullDeviceTakesNoFont)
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

// ---- breaks ----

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

// A run that waits in a call (an opening, a read, a write) still ends soon after a break: the
// destination holds what was written, the source is untouched.
TEST(Console, ABreakEndsARunThatWaits)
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

TEST(Console, ABreakWhileASlowReaderDrainsTheDestinationLeavesAPrefixOfTheMend)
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

TEST(Console, ABreakDuringTheCopyClosesTheFilesWithWhatWasHandedOver)
{
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        InProcess mend(large_size);
        std::size_t block = 10000;
        mend.run({{.call = Call::read,
                      .nth = first_tail_read + 3,
                      .error = 0,
                      .accept = block,
                      .action = [signal] { std::raise(signal); }},
            {.call = Call::read, .nth = first_tail_read, .error = 0, .persistent = true, .accept = block}});
        EXPECT_EQ(mend.status, 255);
        EXPECT_EQ(mend.system.output, mend.progress() + "*Break*") << signal;
        EXPECT_TRUE(mend.destination() == mended(mend.source).substr(0, 128 + 4 * block));
    }
}

TEST(Console, AFailureWhileClosingAfterABreakIsReportedToo)
{
    InProcess mend(large_size);
    mend.run({{.call = Call::read, .nth = first_tail_read, .error = 0, .action = [] { std::raise(SIGINT); }},
        {.call = Call::write, .nth = 1, .error = EIO}});
    EXPECT_EQ(mend.system.output, mend.progress() + "*Break*" + report("Device I/O error", "0180"));
}

}  // namespace
}  // namespace charweld::test
