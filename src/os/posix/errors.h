// The table from this host's error codes to failure numbers.
#pragma once

#include "base/failure.h"
#include "os/host.h"

namespace charweld::os {

// The failure an errno value means for the operation.
Failure failure_for_errno(int error, Operation operation);

}  // namespace charweld::os
