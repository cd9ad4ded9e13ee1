// For a build of charweld that the tests alone run, never installed nor shipped: its host takes
// wine's access lists for Windows' own, so that the mends that Windows users get (a same-name
// mend taking its font's place, a new destination given its source's list) run whole under wine.
// Linked before the program's library, this stands in for the host's look at wine.
#include "os/windows/wine.h"

namespace charweld::os::windows {

bool access_lists_are_permission_bits()
{
    return false;
}

}  // namespace charweld::os::windows
