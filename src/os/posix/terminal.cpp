#include "os/posix/terminal.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include <fcntl.h>
#include <pthread.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include "base/break_request.h"
#include "os/in_full.h"
#include "os/posix/descriptors.h"
#include "os/posix/features.h"
#include "os/posix/retrying.h"

namespace charweld::os::posix {
namespace {

// Writes all of `bytes` to `fd`, retrying interrupted and partial writes; after a refusal the
// rest is dropped.
Result<std::size_t> write_all(System& system, int fd, std::string_view bytes)
{
    return write_in_full(bytes.size(), [&](std::size_t done) {
        return retrying([&] { return system.write(fd, bytes.data() + done, bytes.size() - done); });
    });
}

// How often a pending break knocks on a call that waits: the signal that brings a break
// interrupts the call it meets, but a call entered just after it would wait on unknocked.
constexpr long knock_interval_ns = 10'000'000;

// The knocking timer, made at the take-over, so that the handler has only to arm it. The
// handler arms it only while `knocking_allowed` is set: not any more once the run waits for
// the prompt's key, which nothing needs to knock on.
// Without POSIX timers (macOS) the process's interval timer knocks instead.
#if CHARWELD_HAVE_TIMER
timer_t knock_timer{};
bool knock_timer_made = false;  // one for the process, whatever hosts come and go
#else
constexpr bool knock_timer_made = true;  // the interval timer is always there
#endif
volatile std::sig_atomic_t knocking_allowed = 0;
// Set by SIGCONT: the process was stopped, and whoever had the terminal meanwhile set its modes.
volatile std::sig_atomic_t resumed = 0;

void arm_knock_timer(long interval_ns)
{
    struct itimerspec knocking { };
    knocking.it_interval.tv_nsec = interval_ns;
    knocking.it_value.tv_nsec = interval_ns;
#if CHARWELD_HAVE_TIMER
    timer_settime(knock_timer, 0, &knocking, nullptr);
#else
    // The process's real-time interval timer, which sends the same SIGALRM.
    struct itimerval interval { };
    interval.it_interval.tv_usec = static_cast<suseconds_t>(knocking.it_interval.tv_nsec / 1000);
    interval.it_value.tv_usec = static_cast<suseconds_t>(knocking.it_value.tv_nsec / 1000);
    setitimer(ITIMER_REAL, &interval, nullptr);
#endif
}

// Records the break, and starts the knocking: only calls that are safe in a signal handler.
extern "C" void on_break_signal(int signal)
{
    int saved_errno = errno;
    request_break(signal == SIGINT ? BreakRequest::interrupt : BreakRequest::termination);
    if (knocking_allowed)
        arm_knock_timer(knock_interval_ns);
    errno = saved_errno;
}

// Only interrupts whatever call waits.
extern "C" void on_knock(int)
{
}

extern "C" void on_continue(int)
{
    resumed = 1;
}

// Stops the knocking for good; a break signal that comes later does not start it again.
void stop_knocking()
{
    if (!knocking_allowed)
        return;
    knocking_allowed = 0;
    arm_knock_timer(0);
}

// Puts `handler` (or SIG_IGN) in place for `signal`, the old disposition into `previous`.
void install(int signal, void (*handler)(int), struct sigaction* previous)
{
    struct sigaction action { };
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a blocked wait for a key must see SIGTERM. Every other call retries EINTR.
    action.sa_flags = 0;
    action.sa_handler = handler;
    sigaction(signal, &action, previous);
}

// The handler for `signal`, unless whoever started us had it ignored (nohup, a background job):
// then it stays ignored. The disposition is asked first, so that no signal meets the handler
// in between. The old disposition goes to `previous`.
void take_unless_ignored(int signal, void (*handler)(int), struct sigaction& previous)
{
    sigaction(signal, nullptr, &previous);
    if (previous.sa_handler != SIG_IGN)
        install(signal, handler, nullptr);
}

}  // namespace

ConsoleInfo Terminal::probe_console()
{
    bool terminal[3] = {};
    for (int fd = 0; fd <= 2; ++fd) {
        auto tested = system_.isatty(fd);
        // Takes the lowest free number: fd. Where there is no null device (an empty /dev), the
        // root directory holds the number: it takes no byte, and no file of the run can take
        // the number and receive console text or a report.
        if (tested.error == EBADF) {
            auto held = retrying([&] { return system_.open("/dev/null", O_RDWR | O_CLOEXEC, 0); });
            if (!held.ok())
                static_cast<void>(
                    retrying([&] { return system_.open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); }));
        }
        terminal[fd] = tested.ok() && tested.value;
    }
    stdin_is_terminal_ = terminal[input];
    stdout_is_terminal_ = terminal[output];
    ConsoleInfo info{stdout_is_terminal_, 0};
    for (int fd : {STDOUT_FILENO, STDERR_FILENO, STDIN_FILENO}) {
        if (!terminal[fd])
            continue;
        auto size = system_.window_size(fd);
        if (size.ok())
            info.line_width = size.value.ws_col;
        break;
    }
    return info;
}

// A terminal whose type is dumb or not told (a shell inside an editor, some consoles of an
// IDE) shows an escape sequence as garbage: there the clear sends nothing.
void Terminal::clear_screen()
{
    const char* type = std::getenv("TERM");
    bool dumb = type == nullptr || *type == '\0' || std::string_view(type) == "dumb";
    if (stdout_is_terminal_ && !dumb)
        clear_pending_ = true;
}

// A terminal tells its cursor only through a question and an answer in the keyboard's stream:
// the run counts the columns itself.
std::optional<unsigned> Terminal::output_column()
{
    return std::nullopt;
}

std::optional<unsigned> Terminal::columns_of(std::string_view)
{
    return std::nullopt;
}

Result<std::size_t> Terminal::write_output(std::string_view bytes)
{
    static constexpr std::string_view clear = "\x1b[H\x1b[2J";
    std::array<char, 256> joined{};
    if (clear_pending_ && bytes.size() <= joined.size() - clear.size()) {
        // The clear goes out with the first line, in one write; allocating nothing.
        clear_pending_ = false;
        auto end = std::copy(clear.begin(), clear.end(), joined.begin());
        end = std::copy(bytes.begin(), bytes.end(), end);
        auto written = write_output({joined.data(), static_cast<std::size_t>(end - joined.begin())});
        return {written.value - std::min(written.value, clear.size()), written.error};
    }
    if (clear_pending_) {
        clear_pending_ = false;
        static_cast<void>(write_output(clear));  // nothing to do if the terminal refuses it
    }
    return write_all(system_, output, bytes);
}

Result<std::size_t> Terminal::write_error_output(std::string_view bytes)
{
    return write_all(system_, STDERR_FILENO, bytes);
}

void Terminal::discard_type_ahead()
{
    // From a background job, touching the terminal would stop the process (SIGTTOU).
    if (keyboard_at_hand())
        static_cast<void>(system_.discard_input(input));  // keys left waiting harm nothing
}

bool Terminal::keyboard_at_hand()
{
    // A background job has nobody at the keyboard, and reading would stop it.
    return stdin_is_terminal_ && system_.in_foreground(input);
}

void Terminal::wait_for_key(void (*pause)())
{
    // The run waits on no file any more: nothing to knock on, and the wait must sleep.
    stop_knocking();
    auto saved = system_.get_terminal(input);
    if (!saved.ok())
        return;
    struct termios quiet = saved.value;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
    quiet.c_cc[VMIN] = 1;
    quiet.c_cc[VTIME] = 0;
    resumed = 0;
    struct sigaction previous_continue { };
    take_unless_ignored(SIGCONT, on_continue, previous_continue);
    if (system_.set_terminal(input, quiet).ok()) {
        pause();
        static_cast<void>(system_.discard_input(input));  // keys left waiting would end the wait early
        read_one_key(quiet);
        // Where the terminal refuses its old settings back there is nothing left to try.
        static_cast<void>(retrying([&] { return system_.set_terminal(input, saved.value); }));
    }
    sigaction(SIGCONT, &previous_continue, nullptr);
}

// Waits for one key, then swallows the rest of its bytes, so that the escape sequence of an
// arrow or function key does not reach the shell. The wait sleeps until a key or a signal: a
// termination request ends it, and after a stop the prompt's terminal mode is set again. The
// signals are let in only inside the wait, so that none comes between its test and the wait.
void Terminal::read_one_key(const struct termios& quiet)
{
    sigset_t watched, during;
    sigemptyset(&watched);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGALRM, SIGCONT})
        sigaddset(&watched, signal);
    pthread_sigmask(SIG_BLOCK, &watched, &during);
    char key[64];
    for (;;) {
        if (termination_requested())
            break;
        // From a background job, touching the terminal would stop the process again (SIGTTOU).
        if (resumed && system_.in_foreground(input)) {
            resumed = 0;
            static_cast<void>(retrying([&] { return system_.set_terminal(input, quiet); }));
        }
        auto ready = system_.wait_input(input, -1, during);
        if (!ready.ok() && ready.error != EINTR)
            break;
        if (!ready.ok() || ready.value == 0)
            continue;
        auto got = system_.read(input, key, 1);
        if (!got.ok() && got.error == EINTR)
            continue;
        break;
    }
    pthread_sigmask(SIG_SETMASK, &during, nullptr);
    if (termination_requested())
        return;
    for (;;) {
        auto ready = system_.wait_input(input, 30, during);
        if (!ready.ok() || ready.value == 0)
            return;
        auto got = system_.read(input, key, sizeof key);
        if (!got.ok() || got.value == 0)
            return;
    }
}

// SIGINT is the break key; SIGTERM and SIGHUP end the run the same way, without the prompt.
// SIGPIPE and SIGXFSZ are ignored: output that cannot be written is dropped, and a file-size
// limit then shows as a failed write.
void Terminal::take_over_breaks()
{
    reset_break_requests();
#if CHARWELD_HAVE_TIMER
    if (!knock_timer_made) {
        struct sigevent knock { };
        knock.sigev_notify = SIGEV_SIGNAL;
        knock.sigev_signo = SIGALRM;
        knock_timer_made = timer_create(CLOCK_MONOTONIC, &knock, &knock_timer) == 0;
    }
#endif
    knocking_allowed = knock_timer_made ? 1 : 0;
    for (std::size_t i = 0; i < std::size(watched_signals); ++i) {
        int signal = watched_signals[i];
        if (signal == SIGPIPE || signal == SIGXFSZ)
            install(signal, SIG_IGN, &previous_[i]);
        else if (signal == SIGALRM)
            install(signal, on_knock, &previous_[i]);  // the knocks must interrupt, whatever was there
        else
            take_unless_ignored(signal, on_break_signal, previous_[i]);
    }
    breaks_taken_ = true;
}

void Terminal::give_back_breaks()
{
    if (!breaks_taken_ || at_end_ == AtEnd::left)
        return;
    stop_knocking();
    for (std::size_t i = 0; i < std::size(watched_signals); ++i)
        sigaction(watched_signals[i], &previous_[i], nullptr);
    breaks_taken_ = false;
}

}  // namespace charweld::os::posix
