#include "os/windows/wine.h"

#include <windows.h>

namespace charweld::os::windows {

// Wine's ntdll has calls of its own, which Windows' lacks.
bool access_lists_are_permission_bits()
{
    static const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    return wine;
}

}  // namespace charweld::os::windows
