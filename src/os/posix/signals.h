// The break key's signals on a POSIX system: SIGINT, SIGTERM and SIGHUP taken over for the run
// (unless they were ignored) and given back at its end by the console (signals.cpp holds its
// take_over_breaks and give_back_breaks), the interrupt timer, and SIGCONT watched while the
// prompt waits for a key.
#pragma once

#include <csignal>

namespace charweld::os::posix {

// The signals the console takes over for the run (Terminal::take_over_breaks): those that
// bring a break, those that are ignored, and the interrupt timer's.
inline constexpr int watched_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ, SIGALRM};

// Stops the interrupting for good, once the run waits on no file: a break signal that comes later
// does not start it again.
void stop_interrupting();

// SIGCONT noted while it lives, unless whoever started us had it ignored: the process was
// stopped, and whoever had the terminal meanwhile may have set its modes.
class ContinueWatch {
public:
    ContinueWatch();
    ~ContinueWatch();
    ContinueWatch(const ContinueWatch&) = delete;
    ContinueWatch& operator=(const ContinueWatch&) = delete;

    [[nodiscard]] bool resumed() const;  // a SIGCONT came since the watch began or was cleared
    void clear();

private:
    struct sigaction previous_ { };
};

}  // namespace charweld::os::posix
