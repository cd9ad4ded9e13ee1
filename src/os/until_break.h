// The loop around a host call that a signal or the break key may cut short, whatever the host:
// it is made again, unless the run is ending and the call may wait for ever.
#pragma once

#include "base/break_request.h"
#include "os/host.h"

namespace charweld::os {

// Repeats `call` while it fails with the host's code for a call cut short (`cancelled`: EINTR,
// ERROR_OPERATION_ABORTED). Once a break request has arrived, a call that `may_wait_forever`
// says may wait for ever (on a pipe, a FIFO, a terminal: not on a regular file) gives up with
// `error::interrupted` instead; `may_wait_forever` is asked only then.
template <typename MayWait, typename Call>
auto until_break(int cancelled, MayWait may_wait_forever, Call call)
{
    for (;;) {
        auto result = call();
        if (result.ok() || result.error != cancelled)
            return result;
        if (any_break_requested() && may_wait_forever())
            return decltype(result){{}, error::interrupted};
    }
}

}  // namespace charweld::os
