// Small loops over the host calls, named for what they guarantee.
#pragma once

#include <cerrno>

namespace charweld {

// Repeats a host call for as long as a signal interrupts it.
template <typename Call> auto retrying(Call call)
{
    for (;;) {
        auto result = call();
        if (result.ok() || result.error != EINTR)
            return result;
    }
}

}  // namespace charweld
