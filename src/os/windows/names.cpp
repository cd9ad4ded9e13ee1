// The names of the Windows host: its rules (drive letters, both separators, no case), the
// current directory of a drive.
#include <windows.h>

#include <iterator>
#include <string>

#include "os/windows/handles.h"
#include "os/windows/text.h"
#include "os/windows/windows_host.h"

namespace charweld::os::windows {

const NameRules& WindowsFiles::name_rules() const
{
    static constexpr NameRules rules{
        .drive_letters = true, .separators = "\\/", .case_blind = true, .network_names = true};
    return rules;
}

Result<std::string> WindowsFiles::current_directory(char drive)
{
    wchar_t directory[MAX_PATH * 2];
    DWORD length = 0;
    if (drive == '\0') {
        length = GetCurrentDirectoryW(static_cast<DWORD>(std::size(directory)), directory);
    } else {
        wchar_t root[] = {static_cast<wchar_t>(drive), L':', L'\\', L'\0'};
        if (GetDriveTypeW(root) == DRIVE_NO_ROOT_DIR)
            return {{}, ERROR_INVALID_DRIVE};
        // "X:" alone is that drive's current directory.
        root[2] = L'\0';
        length = GetFullPathNameW(root, static_cast<DWORD>(std::size(directory)), directory, nullptr);
    }
    if (length == 0)
        return {{}, last_error()};
    if (length >= std::size(directory))
        return {{}, ERROR_FILENAME_EXCED_RANGE};
    return {utf8_of({directory, length}), 0};
}

}  // namespace charweld::os::windows
