// The devices of the Windows host: a serial device, which waits for its bytes for ever, read
// in short waits between which the break key is looked at.
#include <windows.h>

#include "base/break_request.h"
#include "os/windows/handles.h"
#include "os/windows/windows_host.h"

namespace charweld::os::windows {

// A serial device waits for its bytes for ever, and a break does not cancel that wait on
// every host: it is read in waits of a tenth of a second, between which the break is looked at.
bool WindowsFiles::is_serial(Handle handle)
{
    if (handle == serial_probed_)
        return serial_;
    serial_probed_ = handle;
    HANDLE file = handle_of(handle);
    COMMTIMEOUTS waits{};
    serial_ = GetFileType(file) == FILE_TYPE_CHAR && GetCommTimeouts(file, &waits);
    if (serial_) {
        // Whatever has arrived, or after 100 ms nothing.
        waits.ReadIntervalTimeout = MAXDWORD;
        waits.ReadTotalTimeoutMultiplier = MAXDWORD;
        waits.ReadTotalTimeoutConstant = 100;
        serial_ = SetCommTimeouts(file, &waits) != 0;
    }
    return serial_;
}

// A device has no end: nothing within a wait only means that nothing came yet.
Result<std::size_t> WindowsFiles::read_serial(Handle file, char* into, unsigned long count)
{
    HANDLE h = handle_of(file);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(h, into, count, &got, nullptr) && GetLastError() != ERROR_OPERATION_ABORTED)
            return {0, last_error()};
        if (got > 0)
            return {got, 0};
        if (any_break_requested())
            return {0, error::interrupted};
    }
}

}  // namespace charweld::os::windows
