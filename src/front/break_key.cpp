#include "front/break_key.h"

#include "front/failure.h"

namespace charweld {
namespace {

enum Request : int { none = 0, interrupt = 1, termination = 2 };

volatile std::sig_atomic_t pending = none;
volatile std::sig_atomic_t terminated = 0;

extern "C" void on_break_signal(int signal)
{
    if (signal == SIGINT) {
        if (pending == none)
            pending = interrupt;
    } else {
        pending = termination;
        terminated = 1;
    }
}

}  // namespace

BreakWatch::BreakWatch()
{
    pending = none;
    terminated = 0;
    struct sigaction action { };
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a blocked wait for a key must see SIGTERM. Every other call retries EINTR.
    action.sa_flags = 0;
    for (unsigned i = 0; i < sizeof watched / sizeof watched[0]; ++i) {
        int signal = watched[i];
        bool drop = signal == SIGPIPE || signal == SIGXFSZ;
        action.sa_handler = drop ? SIG_IGN : on_break_signal;
        sigaction(signal, &action, &previous_[i]);
        // A signal ignored by whoever started us (nohup, a background job) stays ignored.
        if (!drop && previous_[i].sa_handler == SIG_IGN)
            sigaction(signal, &previous_[i], nullptr);
    }
}

BreakWatch::~BreakWatch()
{
    for (unsigned i = 0; i < sizeof watched / sizeof watched[0]; ++i)
        sigaction(watched[i], &previous_[i], nullptr);
}

bool BreakWatch::termination_requested()
{
    return terminated != 0;
}

void check_console_keys()
{
    if (pending == none)
        return;
    auto cause = pending == termination ? RunEnd::Cause::termination : RunEnd::Cause::interrupt;
    pending = none;
    throw RunEnd{cause, Failure{}, Step{}};
}

}  // namespace charweld
