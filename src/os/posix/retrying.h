// The loop around a host call that a signal may interrupt.
#pragma once

#include <cerrno>

namespace charweld::os::posix {

// Repeats a host call for as long as a signal interrupts it.
template <typename Call> auto retrying(Call call)
{
    for (;;) {
        auto result = call();
        if (result.ok() || result.error != EINTR)
            return result;
    }
}

}  // namespace charweld::os::posix
