#include "base/break_request.h"

#include <atomic>

#include "base/failure.h"

namespace charweld {
namespace {

// Lock-free, so that a signal handler may touch them.
std::atomic<int> pending{static_cast<int>(BreakRequest::none)};
std::atomic<bool> terminated{false};
std::atomic<bool> requested{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// True while a request waits for its check.
bool break_pending() noexcept
{
    return pending != static_cast<int>(BreakRequest::none);
}

}  // namespace

void request_break(BreakRequest request) noexcept
{
    requested = true;
    if (request == BreakRequest::termination) {
        terminated = true;
        pending = static_cast<int>(request);
        return;
    }
    // An interrupt never hides a termination that is already waiting.
    int none = static_cast<int>(BreakRequest::none);
    pending.compare_exchange_strong(none, static_cast<int>(request));
}

bool termination_requested() noexcept
{
    return terminated;
}

bool any_break_requested() noexcept
{
    return requested;
}

void reset_break_requests() noexcept
{
    pending = static_cast<int>(BreakRequest::none);
    terminated = false;
    requested = false;
}

void check_console_keys()
{
    if (!break_pending())
        return;
    auto request = static_cast<BreakRequest>(pending.exchange(static_cast<int>(BreakRequest::none)));
    if (request == BreakRequest::none)
        return;
    auto cause = request == BreakRequest::termination ? RunEnd::Cause::termination : RunEnd::Cause::interrupt;
    throw RunEnd{cause, Failure{}, Step{}};
}

}  // namespace charweld
