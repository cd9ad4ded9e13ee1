// The table from this host's error codes to failure numbers.
#pragma once

#include "base/failure.h"
#include "os/host.h"

namespace charweld::os {

// The failure a Windows error code (GetLastError) means for the operation.
Failure failure_for_windows_error(int error, Operation operation);

}  // namespace charweld::os
