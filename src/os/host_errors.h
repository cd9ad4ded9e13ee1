// The tables from host error codes to failure numbers.
#pragma once

#include "base/failure.h"
#include "os/host.h"

namespace charweld::os {

#ifdef _WIN32
// The failure a Windows error code (GetLastError) means for the operation.
Failure failure_for_windows_error(int error, Operation operation);
#else
// The failure an errno value means for the operation.
Failure failure_for_errno(int error, Operation operation);
#endif

}  // namespace charweld::os
