// The break key's signals on a POSIX system: the dispositions taken over for the run and given
// back at its end, the interrupt timer that interrupts a call a pending break would otherwise wait
// on, and the watch on SIGCONT while the prompt waits for a key.
#include "os/posix/signals.h"

#include <cerrno>
#include <csignal>
#include <ctime>

#include <sys/time.h>

#include "base/break_request.h"
#include "os/posix/features.h"
#include "os/posix/terminal.h"

namespace charweld::os::posix {
namespace {

// How often a pending break interrupts a call that waits: the signal that brings a break
// interrupts the call it meets, but a call entered just after it would wait on uninterrupted.
constexpr long interrupt_interval_ns = 10'000'000;

// The interrupt timer, made at the take-over, so that the handler has only to arm it. The
// handler arms it only while `interrupting_allowed` is set: not any more once the run waits for
// the prompt's key, which nothing needs to interrupt.
// Without POSIX timers (macOS) the process's interval timer interrupts instead.
#if CHARWELD_HAVE_TIMER
timer_t interrupt_timer{};
bool interrupt_timer_made = false;  // one for the process, whatever hosts come and go
#else
constexpr bool interrupt_timer_made = true;  // the interval timer is always there
#endif
volatile std::sig_atomic_t interrupting_allowed = 0;
// Set by SIGCONT: the process was stopped, and whoever had the terminal meanwhile set its modes.
volatile std::sig_atomic_t stopped_and_resumed = 0;

void arm_interrupt_timer(long interval_ns)
{
    struct itimerspec interrupting { };
    interrupting.it_interval.tv_nsec = interval_ns;
    interrupting.it_value.tv_nsec = interval_ns;
#if CHARWELD_HAVE_TIMER
    timer_settime(interrupt_timer, 0, &interrupting, nullptr);
#else
    // The process's real-time interval timer, which sends the same SIGALRM.
    struct itimerval interval { };
    interval.it_interval.tv_usec = static_cast<suseconds_t>(interrupting.it_interval.tv_nsec / 1000);
    interval.it_value.tv_usec = static_cast<suseconds_t>(interrupting.it_value.tv_nsec / 1000);
    setitimer(ITIMER_REAL, &interval, nullptr);
#endif
}

// Records the break, and starts the interrupting: only calls that are safe in a signal handler.
extern "C" void on_break_signal(int signal)
{
    int saved_errno = errno;
    request_break(signal == SIGINT ? BreakRequest::interrupt : BreakRequest::termination);
    if (interrupting_allowed)
        arm_interrupt_timer(interrupt_interval_ns);
    errno = saved_errno;
}

// Only interrupts whatever call waits.
extern "C" void on_interrupt(int)
{
}

extern "C" void on_continue(int)
{
    stopped_and_resumed = 1;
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

// Stops the interrupting for good; a break signal that comes later does not start it again.
void stop_interrupting()
{
    if (!interrupting_allowed)
        return;
    interrupting_allowed = 0;
    arm_interrupt_timer(0);
}

ContinueWatch::ContinueWatch()
{
    stopped_and_resumed = 0;
    take_unless_ignored(SIGCONT, on_continue, previous_);
}

ContinueWatch::~ContinueWatch()
{
    sigaction(SIGCONT, &previous_, nullptr);
}

bool ContinueWatch::resumed() const
{
    return stopped_and_resumed != 0;
}

void ContinueWatch::clear()
{
    stopped_and_resumed = 0;
}

// SIGINT is the break key; SIGTERM and SIGHUP end the run the same way, without the prompt.
// SIGPIPE and SIGXFSZ are ignored: output that cannot be written is dropped, and a file-size
// limit then shows as a failed write.
void Terminal::take_over_breaks()
{
    reset_break_requests();
#if CHARWELD_HAVE_TIMER
    if (!interrupt_timer_made) {
        struct sigevent interrupt { };
        interrupt.sigev_notify = SIGEV_SIGNAL;
        interrupt.sigev_signo = SIGALRM;
        interrupt_timer_made = timer_create(CLOCK_MONOTONIC, &interrupt, &interrupt_timer) == 0;
    }
#endif
    interrupting_allowed = interrupt_timer_made ? 1 : 0;
    for (std::size_t i = 0; i < std::size(watched_signals); ++i) {
        int signal = watched_signals[i];
        if (signal == SIGPIPE || signal == SIGXFSZ)
            install(signal, SIG_IGN, &previous_[i]);
        else if (signal == SIGALRM)
            install(signal, on_interrupt, &previous_[i]);  // whatever was there before
        else
            take_unless_ignored(signal, on_break_signal, previous_[i]);
    }
    breaks_taken_ = true;
}

void Terminal::give_back_breaks()
{
    if (!breaks_taken_ || at_end_ == AtEnd::left)
        return;
    stop_interrupting();
    for (std::size_t i = 0; i < std::size(watched_signals); ++i)
        sigaction(watched_signals[i], &previous_[i], nullptr);
    breaks_taken_ = false;
}

}  // namespace charweld::os::posix
