// Console behaviour on a real pseudo-terminal: the clear, the prompt, the break key.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include "harness.h"

namespace charweld::test {
namespace {

using namespace std::chrono_literals;

// `job`: charweld runs as the foreground job of a small shell (the process the test starts),
// which can stop it with SIGTSTP and bring it back (fg); `job_to_background`: the shell lets a
// job that stopped go on in the background (bg) and keeps the terminal.
enum class Redirect { none, input, output, background, job, job_to_background };

// charweld on the slave side of a pseudo-terminal, driven from the master side.
class Terminal {
public:
    // `typed_ahead`: keys typed before charweld starts.
    // `in_child`: the last preparation of the child before charweld starts (its environment,
    // its signal dispositions).
    Terminal(const std::vector<std::string>& args, const std::string& directory,
        Redirect redirect = Redirect::none, const std::string& typed_ahead = "",
        const std::function<void()>& in_child = {})
    {
        int out[2];
        if (pipe(out) != 0)
            throw std::runtime_error("pipe");
        struct winsize size { };
        size.ws_col = 80;
        size.ws_row = 24;
        int slave = -1;
        if (openpty(&master_, &slave, nullptr, nullptr, &size) != 0)
            throw std::runtime_error(std::string("cannot open a pseudo-terminal (") + std::strerror(errno) +
                "): the terminal tests need /dev/ptmx and a devpts mount");
        // Output exactly as written: no translation of line feeds by the terminal.
        struct termios exact { };
        tcgetattr(slave, &exact);
        exact.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        tcsetattr(slave, TCSANOW, &exact);
        slave_name_ = ptsname(master_);
        if (!typed_ahead.empty() &&
            write(master_, typed_ahead.data(), typed_ahead.size()) !=
                static_cast<ssize_t>(typed_ahead.size()))
            throw std::runtime_error("typing ahead");
        initial_settings_ = settings();
        constexpr int inherited = ChildSetup::inherited;
        child_.emplace(charweld_argv(args),
            ChildSetup{.input = inherited,
                .output = inherited,
                .errors = inherited,
                .directory = directory,
                .in_child = [&] {
                    close(master_);
                    if (login_tty(slave) != 0)
                        _exit(118);
                    if (redirect == Redirect::input) {
                        int null = open("/dev/null", O_RDONLY);
                        dup2(null, STDIN_FILENO);
                    } else if (redirect == Redirect::output) {
                        dup2(out[1], STDOUT_FILENO);
                    }
                    close(out[0]);
                    close(out[1]);
                    if (redirect == Redirect::background)
                        run_in_background();
                    if (redirect == Redirect::job || redirect == Redirect::job_to_background)
                        run_as_job(redirect == Redirect::job ? Resume::foreground : Resume::background);
                    if (in_child)
                        in_child();
                }});
        close(slave);
        close(out[1]);
        pipe_ = out[0];
    }

    ~Terminal()
    {
        child_.reset();
        close(master_);
        close(pipe_);
    }

    // Reads what the terminal shows until `text` appears or the time is up.
    bool wait_for(const std::string& text, std::chrono::milliseconds limit = 10s)
    {
        auto deadline = std::chrono::steady_clock::now() + scaled(limit);
        while (screen_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            pump(50);
        }
        return true;
    }

    void type(const std::string& keys)
    {
        ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    bool exited()
    {
        if (status_ >= 0)
            return true;
        if (!child_->ended())
            return false;
        status_ = child_->signal != 0 ? 1000 + child_->signal : child_->status;
        return true;
    }

    int wait_exit(std::chrono::milliseconds limit = 10s)
    {
        auto deadline = std::chrono::steady_clock::now() + scaled(limit);
        while (!exited() && std::chrono::steady_clock::now() < deadline)
            pump(20);
        // What the run wrote last may still be on its way through the terminal: read both
        // streams to their end.
        while (!(screen_ended_ && pipe_ended_) && std::chrono::steady_clock::now() < deadline)
            pump(100);
        return status_;
    }

    // Bytes typed but not read by anyone yet.
    int pending_input() const
    {
        int slave = open(slave_name_.c_str(), O_RDWR | O_NOCTTY);
        int count = -1;
        ioctl(slave, FIONREAD, &count);
        close(slave);
        return count;
    }

    std::string settings() const
    {
        int slave = open(slave_name_.c_str(), O_RDWR | O_NOCTTY);
        struct termios now { };
        tcgetattr(slave, &now);
        close(slave);
        return {reinterpret_cast<const char*>(&now), sizeof now};
    }

    // The terminal's settings before charweld started.
    const std::string& initial_settings() const { return initial_settings_; }
    const std::string& screen() const { return screen_; }
    const std::string& piped() const { return piped_; }
    pid_t pid() const { return child_->pid(); }

private:
    void pump(int timeout_ms)
    {
        struct pollfd fds[2] = {{master_, POLLIN, 0}, {pipe_, POLLIN, 0}};
        if (poll(fds, 2, timeout_ms) <= 0)
            return;
        char buffer[4096];
        auto take = [&](const struct pollfd& watched, std::string& into, bool& ended) {
            if (!(watched.revents & (POLLIN | POLLHUP)))
                return;
            ssize_t got = read(watched.fd, buffer, sizeof buffer);
            if (got > 0)
                into.append(buffer, static_cast<std::size_t>(got));
            else
                ended = true;  // end of file, or EIO once the terminal's last user has gone
        };
        take(fds[0], screen_, screen_ended_);
        take(fds[1], piped_, pipe_ended_);
    }

    // Continues in a child of a process group of its own that has the terminal, as a shell's
    // foreground job. When the job stops, this process does what a shell does: takes the
    // terminal back with its own modes; a moment later it gives it back to the job and lets it
    // go on (fg), or lets it go on without it (bg). It passes on the exit status.
    enum class Resume { foreground, background };
    static void run_as_job(Resume resume)
    {
        struct termios shell_modes { };
        tcgetattr(STDIN_FILENO, &shell_modes);
        std::signal(SIGTTOU, SIG_IGN);  // a process group not in the foreground takes the terminal
        pid_t job = fork();
        if (job == 0) {
            setpgid(0, 0);
            tcsetpgrp(STDIN_FILENO, getpgrp());
            std::signal(SIGTTOU, SIG_DFL);
            return;
        }
        setpgid(job, job);
        tcsetpgrp(STDIN_FILENO, job);
        for (;;) {
            int status = 0;
            if (waitpid(job, &status, WUNTRACED) < 0) {
                if (errno == EINTR)
                    continue;
                _exit(117);
            }
            if (!WIFSTOPPED(status))
                _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
            tcsetpgrp(STDIN_FILENO, getpgrp());
            tcsetattr(STDIN_FILENO, TCSADRAIN, &shell_modes);
            std::this_thread::sleep_for(300ms);
            if (resume == Resume::foreground)
                tcsetpgrp(STDIN_FILENO, job);
            kill(-job, SIGCONT);
        }
    }

    // Continues in a child of a process group of its own, as a shell's background job; this
    // process passes on signals and the exit status.
    static void run_in_background()
    {
        static pid_t job = 0;
        job = fork();
        if (job == 0) {
            setpgid(0, 0);
            return;
        }
        auto forward = [](int signal) { kill(job, signal); };
        std::signal(SIGTERM, forward);
        std::signal(SIGHUP, forward);
        int status = 0;
        while (waitpid(job, &status, 0) < 0 && errno == EINTR) { }
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }

    std::optional<Child> child_;
    int master_ = -1;
    int pipe_ = -1;
    int status_ = -1;
    std::string slave_name_;
    std::string initial_settings_;
    std::string screen_;
    std::string piped_;
    bool screen_ended_ = false;
    bool pipe_ended_ = false;
};

// Waits until `pid` sleeps in a wait for input (a poll or a select: where the prompt waits for
// its key), so that a key typed now is not one the run discards as typed ahead, on a busy
// machine too. Where the kernel does not tell where a process sleeps, sleeping is enough.
bool waiting_for_a_key(pid_t pid)
{
    auto deadline = std::chrono::steady_clock::now() + scaled(10s);
    for (;;) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string number, name, state, where;
        stat >> number >> name >> state;
        std::ifstream("/proc/" + std::to_string(pid) + "/wchan") >> where;
        bool told = !where.empty() && where != "0";
        if (state == "S" &&
            (!told || where.find("poll") != std::string::npos || where.find("select") != std::string::npos))
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
}

const std::string clear = "\x1b[H\x1b[2J";
const std::string prompt = "\r\nHit any key to return to system";
// The runs that fail name a source that does not exist.
const std::string failure_line = report("File not found", "0100");

TEST(Terminal, TheDisplayIsClearedBeforeTheBanner)
{
    TempDir dir;
    Terminal terminal({}, dir.path());
    EXPECT_EQ(terminal.wait_exit(), 255);
    EXPECT_EQ(
        terminal.screen(), clear + banner + "USEAGE:  CHARWELD  source_font_file  mended_font_file\r\n");
}

TEST(Terminal, AFailureWaitsForOneKeyThatIsNotEchoedAndEarlyKeysDoNotCount)
{
    TempDir dir;
    Terminal terminal({"s", "nodir/d"}, dir.path(), Redirect::none, "early");
    ASSERT_TRUE(terminal.wait_for(prompt));
    ASSERT_TRUE(waiting_for_a_key(terminal.pid()));
    EXPECT_FALSE(terminal.exited()) << "keys typed before the prompt ended the wait";
    terminal.type("k");
    EXPECT_EQ(terminal.wait_exit(), 255);
    // The terminal echoes keys typed ahead when it gets round to them, which may be after the
    // run turned echo off; the key that ends the wait is never echoed.
    std::string shown = terminal.screen();
    if (shown.starts_with("early"))
        shown.erase(0, 5);
    EXPECT_EQ(shown, clear + progress_output("S", "NODIR/D") + failure_line + prompt + "\r\n");
    EXPECT_EQ(terminal.settings(), terminal.initial_settings()) << "the terminal was not put back exactly";
}

TEST(Terminal, AFunctionKeyIsOneKey)
{
    TempDir dir;
    Terminal terminal({"s", "nodir/d"}, dir.path());
    ASSERT_TRUE(terminal.wait_for(prompt));
    ASSERT_TRUE(waiting_for_a_key(terminal.pid()));
    terminal.type("\x1b[15~");
    EXPECT_EQ(terminal.wait_exit(), 255);
    // Nothing of the key is left for the shell to read, and nothing of it was shown.
    EXPECT_EQ(terminal.pending_input(), 0);
    EXPECT_EQ(terminal.screen().find("[15~"), std::string::npos);
}

TEST(Terminal, NoPromptWhenEitherHandleIsRedirected)
{
    TempDir dir;
    {
        Terminal terminal({"s", "nodir/d"}, dir.path(), Redirect::input);
        EXPECT_EQ(terminal.wait_exit(), 255);
        EXPECT_EQ(terminal.screen(), clear + progress_output("S", "NODIR/D") + failure_line);
    }
    {
        Terminal terminal({"s", "nodir/d"}, dir.path(), Redirect::output);
        EXPECT_EQ(terminal.wait_exit(), 255);
        EXPECT_EQ(terminal.piped(), progress_output("S", "NODIR/D") + failure_line);
    }
}

TEST(Terminal, ABackgroundJobShowsNoPrompt)
{
    TempDir dir;
    Terminal terminal({"s", "nodir/d"}, dir.path(), Redirect::background);
    EXPECT_EQ(terminal.wait_exit(), 255);
    EXPECT_EQ(terminal.screen(), clear + progress_output("S", "NODIR/D") + failure_line);
}

TEST(Terminal, ANormalEndShowsNoPrompt)
{
    TempDir dir;
    dir.write("s", pattern(500));
    Terminal terminal({"s", "d"}, dir.path());
    EXPECT_EQ(terminal.wait_exit(), 255);
    EXPECT_EQ(terminal.screen(), clear + progress_output("S", "D"));
}

// A long copy: the destination is a pipe read slowly, so the break comes while it runs.
struct SlowCopy {
    TempDir dir;
    std::string source = pattern(64 << 20, 9);
    std::string received;
    std::atomic<std::size_t> arrived{0};
    std::thread reader;

    SlowCopy()
    {
        dir.write("s", source);
        if (mkfifo((dir / "d").c_str(), 0666) != 0)
            throw std::runtime_error("mkfifo");
    }
    // The reader starts once the run is started: under qemu-user a fork while another thread
    // is just starting can leave the child hung before it runs anything.
    void start()
    {
        reader = std::thread([this] {
            int fd = open((dir / "d").c_str(), O_RDONLY);
            char buffer[65536];
            for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) {
                received.append(buffer, static_cast<std::size_t>(got));
                arrived += static_cast<std::size_t>(got);
                std::this_thread::sleep_for(2ms);
            }
            close(fd);
        });
    }
    ~SlowCopy() { finish(); }
    // Whether the copy's first bytes arrived: a break sent before the run has opened the
    // destination (a slow start, under an emulator) would break no copy.
    bool copying() const
    {
        for (auto until = std::chrono::steady_clock::now() + scaled(10s); arrived == 0;) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    // The reader ends: a run that never opened the destination leaves it waiting in its opening,
    // which a writer opened and closed here ends.
    void finish()
    {
        if (!reader.joinable())
            return;
        if (int fd = open((dir / "d").c_str(), O_WRONLY | O_NONBLOCK); fd >= 0)
            close(fd);
        reader.join();
    }
    void check_prefix()
    {
        finish();
        EXPECT_GT(received.size(), 0U);
        EXPECT_LT(received.size(), source.size() - 92);
        EXPECT_TRUE(received == mended(source).substr(0, received.size()));
    }
};

TEST(Terminal, TheInterruptKeyBreaksALongCopyAndWaitsForAKey)
{
    SlowCopy copy;
    Terminal terminal({"s", "d"}, copy.dir.path());
    copy.start();
    ASSERT_TRUE(terminal.wait_for(progress_output("S", "D")));
    ASSERT_TRUE(copy.copying());
    terminal.type("\x03");
    ASSERT_TRUE(terminal.wait_for(prompt));
    ASSERT_TRUE(waiting_for_a_key(terminal.pid()));
    terminal.type(" ");
    EXPECT_EQ(terminal.wait_exit(), 255);
    // The terminal itself echoes the interrupt key as ^C.
    std::string shown = terminal.screen();
    if (auto echo = shown.find("^C"); echo != std::string::npos)
        shown.erase(echo, 2);
    EXPECT_EQ(shown, clear + progress_output("S", "D") + "*Break*" + prompt + "\r\n");
    copy.check_prefix();
}

// SIGTERM breaks the copy as the interrupt key does, without the prompt; a background job
// must not be stopped by touching the terminal on its way out.
TEST(Terminal, TerminationBreaksWithoutThePromptInTheForegroundOrNot)
{
    for (Redirect where : {Redirect::none, Redirect::background}) {
        SCOPED_TRACE(where == Redirect::none ? "in the foreground" : "in the background");
        SlowCopy copy;
        Terminal terminal({"s", "d"}, copy.dir.path(), where);
        copy.start();
        ASSERT_TRUE(terminal.wait_for(progress_output("S", "D"))) << terminal.screen();
        ASSERT_TRUE(copy.copying());
        kill(terminal.pid(), SIGTERM);
        EXPECT_EQ(terminal.wait_exit(), 255);
        EXPECT_EQ(terminal.screen(), clear + progress_output("S", "D") + "*Break*");
        copy.check_prefix();
    }
}

TEST(Terminal, TerminationEndsTheWaitForAKey)
{
    TempDir dir;
    Terminal terminal({"s", "nodir/d"}, dir.path());
    ASSERT_TRUE(terminal.wait_for(prompt));
    kill(terminal.pid(), SIGHUP);
    EXPECT_EQ(terminal.wait_exit(), 255);
    EXPECT_EQ(terminal.settings(), terminal.initial_settings());
}

// A name cannot send a control sequence to the terminal, a C1 one (CSI as the byte 0x9B, or as
// the character U+009B) no more than an ESC; other characters are shown as typed.
TEST(Terminal, ControlsInANameShowAsQuestionMarks)
{
    TempDir dir;
    std::string name = "a\x1b[2J\x9b"
                       "2J\xc2\x9b"
                       "2J\xc3\xa9";
    Terminal terminal({name, "nodir/d"}, dir.path());
    ASSERT_TRUE(terminal.wait_for(prompt));
    ASSERT_TRUE(waiting_for_a_key(terminal.pid()));  // keys typed before the wait do not count
    terminal.type(" ");
    EXPECT_EQ(terminal.wait_exit(), 255);
    EXPECT_NE(
        terminal.screen().find("Mending Font file  A?[2J?2J?2J\xc3\xa9  ==>  NODIR/D\r\n"), std::string::npos)
        << terminal.screen();
}

}  // namespace
}  // namespace charweld::test

namespace charweld::test {
namespace {

// The system calls `pid` makes in two seconds, as strace counts them.
long calls_in_two_seconds(pid_t pid, const TempDir& dir)
{
    std::string counts = dir / "strace-counts";
    Outcome traced = run_program(
        {"timeout", "-s", "INT", "2", "strace", "-c", "-o", counts, "-p", std::to_string(pid)}, {});
    std::optional<std::string> table = read_file(counts);
    if (!table)
        return -1;
    // The last line: "100.00  0.000000  0  CALLS  [ERRORS]  total"; nothing at all for none.
    std::smatch total;
    if (!std::regex_search(
            *table, total, std::regex(R"(\n[ 0-9.]+ +[0-9.]+ +[0-9]+ +([0-9]+) +[0-9 ]*total)")))
        return 0;
    return std::stol(total[1]);
}

// A waiting prompt sleeps until a key comes: after a failure, after a break that began
// interrupting blocked calls, and after an outside SIGINT during the wait.
TEST(Terminal, AWaitingPromptMakesNoSystemCall)
{
    ASSERT_TRUE(have_strace()) << "needs strace (Debian: apt-get install strace)";
    enum class Before { failure, interrupt_key, outside_interrupt };
    for (Before before : {Before::failure, Before::interrupt_key, Before::outside_interrupt}) {
        SCOPED_TRACE(static_cast<int>(before));
        std::optional<SlowCopy> copy;
        TempDir dir;
        std::vector<std::string> args = {"s", "nodir/d"};
        if (before == Before::interrupt_key)
            copy.emplace(), args = {"s", "d"};
        Terminal terminal(args, copy ? copy->dir.path() : dir.path());
        if (copy)
            copy->start();
        if (before == Before::interrupt_key) {
            ASSERT_TRUE(terminal.wait_for(progress_output("S", "D")));
            ASSERT_TRUE(copy->copying());
            terminal.type("\x03");
        }
        ASSERT_TRUE(terminal.wait_for(prompt));
        if (before == Before::outside_interrupt)
            kill(terminal.pid(), SIGINT);
        ASSERT_TRUE(waiting_for_a_key(terminal.pid()));  // past the pause
        EXPECT_LE(calls_in_two_seconds(terminal.pid(), dir), 1) << "the prompt wakes while it waits";
        EXPECT_FALSE(terminal.exited());
        terminal.type(" ");
        EXPECT_EQ(terminal.wait_exit(), 255);
        if (copy)
            copy->check_prefix();
    }
}

// The job that the small shell of `Redirect::job` runs: its only child.
pid_t job_of(const Terminal& terminal)
{
    std::string shell = std::to_string(terminal.pid());
    std::ifstream children("/proc/" + shell + "/task/" + shell + "/children");
    pid_t job = 0;
    children >> job;
    return job;
}

// Waits a little for a process to be stopped, or to be no longer stopped.
bool becomes_stopped(pid_t pid, bool stopped)
{
    auto state = [pid] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string number, name, letter;
        stat >> number >> name >> letter;
        return letter;
    };
    for (int i = 0; i < 300 * timeout_factor && (state() == "T") != stopped; ++i)
        std::this_thread::sleep_for(2ms);
    return (state() == "T") == stopped;
}

// Stopped during the prompt, the shell puts its own terminal modes back; once resumed, the
// prompt's come back: one key ends the wait and is not echoed.
TEST(Terminal, AfterAStopThePromptGetsItsTerminalModeBack)
{
    for (int stop : {SIGTSTP, SIGSTOP}) {
        SCOPED_TRACE(strsignal(stop));
        TempDir dir;
        Terminal terminal({"s", "nodir/d"}, dir.path(), Redirect::job);
        ASSERT_TRUE(terminal.wait_for(prompt));
        pid_t job = job_of(terminal);
        ASSERT_GT(job, 0);
        ASSERT_TRUE(waiting_for_a_key(job));
        std::size_t shown = terminal.screen().size();
        kill(job, stop);
        ASSERT_TRUE(becomes_stopped(job, true)) << "not stopped";
        ASSERT_TRUE(becomes_stopped(job, false)) << "not resumed";
        // Once the prompt has its terminal mode again, or the key would be echoed.
        ASSERT_TRUE(waiting_for_a_key(job));
        terminal.type("a");
        EXPECT_EQ(terminal.wait_exit(), 255) << "the key did not end the wait";
        EXPECT_EQ(terminal.screen().substr(shown), "\r\n") << "the key was echoed";
        EXPECT_EQ(terminal.settings(), terminal.initial_settings());
    }
}

// Sent to the background at the prompt by a shell, where whoever started it ignored the
// terminal's stop signals, the run cannot read a key: the read fails (EIO), and the wait ends
// instead of trying the read again for ever.
TEST(Terminal, AtThePromptAReadThatFailsEndsTheWait)
{
    TempDir dir;
    Terminal terminal({"s", "nodir/d"}, dir.path(), Redirect::job_to_background, "", [] {
        std::signal(SIGTTIN, SIG_IGN);
        std::signal(SIGTTOU, SIG_IGN);
    });
    ASSERT_TRUE(terminal.wait_for(prompt));
    pid_t job = job_of(terminal);
    ASSERT_GT(job, 0);
    ASSERT_TRUE(waiting_for_a_key(job));
    kill(job, SIGTSTP);
    ASSERT_TRUE(becomes_stopped(job, true)) << "not stopped";
    ASSERT_TRUE(becomes_stopped(job, false)) << "not resumed in the background";
    // A line, as the shell's own terminal modes take keys.
    terminal.type("ls\r");
    EXPECT_EQ(terminal.wait_exit(), 255) << "the wait did not end after its read failed";
}

// A terminal of the type dumb, or of no type, gets no escape sequence: the lines come as they
// are, the prompt too.
TEST(Terminal, ADumbTerminalGetsNoClear)
{
    for (const char* type : std::initializer_list<const char*>{"dumb", "", nullptr}) {
        SCOPED_TRACE(type == nullptr ? "TERM unset" : std::string("TERM=") + type);
        TempDir dir;
        Terminal terminal({"s", "nodir/d"}, dir.path(), Redirect::none, "", [type] {
            if (type == nullptr)
                unsetenv("TERM");
            else
                setenv("TERM", type, 1);
        });
        ASSERT_TRUE(terminal.wait_for(prompt));
        ASSERT_TRUE(waiting_for_a_key(terminal.pid()));
        terminal.type(" ");
        EXPECT_EQ(terminal.wait_exit(), 255);
        EXPECT_EQ(terminal.screen(), progress_output("S", "NODIR/D") + failure_line + prompt + "\r\n");
    }
}

// A break signal that whoever started charweld had ignored (nohup, a shell's background job)
// stays ignored: the copy runs to its end.
TEST(Terminal, ASignalIgnoredAtStartStaysIgnored)
{
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        SlowCopy copy;
        Terminal terminal(
            {"s", "d"}, copy.dir.path(), Redirect::none, "", [signal] { std::signal(signal, SIG_IGN); });
        copy.start();
        ASSERT_TRUE(terminal.wait_for(progress_output("S", "D")));
        for (int i = 0; i < 5; ++i) {
            kill(terminal.pid(), signal);
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(terminal.wait_exit(30s), 255);
        EXPECT_EQ(terminal.screen(), clear + progress_output("S", "D"));
        copy.finish();
        EXPECT_TRUE(copy.received == mended(copy.source)) << "the copy was cut short";
    }
}

}  // namespace
}  // namespace charweld::test
