// The break key's signals on a POSIX system: SIGINT, SIGTERM and SIGHUP taken over for the run
// (unless they were ignored) and given back at its end, the knock timer, and SIGCONT watched
// while the prompt waits for a key.
#pragma once

#include <csignal>
#include <iterator>

namespace charweld::os::posix {

class BreakSignals {
public:
    // What becomes of the signal dispositions the run took over, at its end.
    enum class AtEnd {
        restore,  // put back, for a process that goes on after the run
        left,     // left as they are: the process ends with the run, and they with it
    };

    explicit BreakSignals(AtEnd at_end) : at_end_(at_end) { }
    BreakSignals(const BreakSignals&) = delete;
    BreakSignals& operator=(const BreakSignals&) = delete;

    // What the host's take_over_breaks and give_back_breaks do.
    void take_over();
    void give_back();

private:
    AtEnd at_end_;
    static constexpr int watched_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ, SIGALRM};
    struct sigaction previous_[std::size(watched_signals)]{};
    bool taken_ = false;
};

// Stops the knocking for good, once the run waits on no file: a break signal that comes later
// does not start it again.
void stop_knocking();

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
