// What the pieces of the Windows host share: the Win32 handle behind a handle, the last
// error as the host reports it, and the standard handles.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "os/host.h"
#include "os/in_full.h"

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

// Writes all of `bytes` to `file`, a part of at most 1 MiB at a time, continuing partial
// writes; after a refusal the rest is dropped.
inline Result<std::size_t> write_all(HANDLE file, std::string_view bytes)
{
    return write_in_full(bytes.size(), [&](std::size_t done) -> Result<std::size_t> {
        DWORD put = 0;
        auto part = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, std::size_t{1} << 20));
        if (!WriteFile(file, bytes.data() + done, part, &put, nullptr))
            return {0, last_error()};
        return {put, 0};
    });
}

}  // namespace charweld::os::windows
