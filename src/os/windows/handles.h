// What the pieces of the Windows host share: the Win32 handle behind a handle, the last
// error as the host reports it, and the standard handles.
#pragma once

#include <windows.h>

#include "os/host.h"

namespace charweld::os::windows {

inline HANDLE handle_of(Handle file)
{
    return reinterpret_cast<HANDLE>(file);  // NOLINT(performance-no-int-to-ptr)
}

inline Handle as_handle(HANDLE file)
{
    return reinterpret_cast<Handle>(file);
}

inline int last_error()
{
    return static_cast<int>(GetLastError());
}

inline HANDLE standard(DWORD which)
{
    return GetStdHandle(which);
}

}  // namespace charweld::os::windows
