// The loop that hands a writer all it is given, whatever the host: a partial write is
// continued where it stopped.
#pragma once

#include <cstddef>

#include "os/host.h"

namespace charweld::os {

// Gives `count` units to `write_some`, called with how many it has taken so far and telling
// how many more it takes, until it has them all; or until it refuses, when the count taken so
// far comes back with its error; or until it takes nothing, when the count so far comes back
// without one (what a writer that takes nothing means is the caller's to say).
template <typename WriteSome> Result<std::size_t> write_in_full(std::size_t count, WriteSome write_some)
{
    std::size_t done = 0;
    while (done < count) {
        Result<std::size_t> written = write_some(done);
        if (!written.ok())
            return {done, written.error};
        if (written.value == 0)
            break;
        done += written.value;
    }
    return {done, 0};
}

}  // namespace charweld::os
