// The break key. The host turns the break key (the terminal's interrupt key, Ctrl+C,
// Ctrl+Break) into an interrupt request, and a request to end the process (SIGTERM, SIGHUP, a
// closing console) into a termination request, which ends the run the same way but without
// waiting for a key: nobody may be at the keyboard. A request only takes effect at the next
// check, between two steps, so no step on a file is ever cut short.
#pragma once

namespace charweld {

enum class BreakRequest { none, interrupt, termination };

// Records a request. Safe in a signal handler and from another thread.
void request_break(BreakRequest request) noexcept;

// True once a termination request has arrived, whether or not it was checked yet.
bool termination_requested() noexcept;

// True once any request has arrived in this run, checked or not: the run is ending, so a call
// that waits for a pipe or a terminal need not wait any longer.
bool any_break_requested() noexcept;

// Forgets every request: at the start of a run.
void reset_break_requests() noexcept;

// Takes a pending break (the break key, or a request to end) and ends the run with it (does
// not return); returns at once when none is pending. It reads no key itself.
void check_console_keys();

}  // namespace charweld
