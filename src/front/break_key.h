// The break key. The terminal's interrupt key (SIGINT) records a break request, and so do
// SIGTERM and SIGHUP, which end the run the same way but without waiting for a key: nobody may
// be at the keyboard. A request only takes effect at the next check, between two steps, so no
// file operation is ever cut short.
#pragma once

#include <csignal>

namespace charweld {

class BreakWatch {
public:
    // Takes over SIGINT, SIGTERM and SIGHUP, and ignores SIGPIPE (output that cannot be
    // written is dropped) and SIGXFSZ (a file-size limit then shows as a failed write).
    BreakWatch();
    ~BreakWatch();  // puts the previous dispositions back
    BreakWatch(const BreakWatch&) = delete;
    BreakWatch& operator=(const BreakWatch&) = delete;

    // True once SIGTERM or SIGHUP has arrived, whether or not it was checked yet.
    static bool termination_requested();

private:
    static constexpr int watched[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ};
    struct sigaction previous_[sizeof watched / sizeof watched[0]]{};
};

// Returns at once when no break is pending; otherwise raises the break (does not return).
void check_console_keys();

}  // namespace charweld
