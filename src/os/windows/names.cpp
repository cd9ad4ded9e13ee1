// The names of the Windows host: its rules (drive letters, both separators, no case), the
// current directory of a drive.
#include <windows.h>

#include <iterator>
#include <string>

#include "os/windows/files.h"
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
    if (drive != '\0') {
        wchar_t root[] = {static_cast<wchar_t>(drive), L':', L'\\', L'\0'};
        if (GetDriveTypeW(root) == DRIVE_NO_ROOT_DIR)
            return {{}, ERROR_INVALID_DRIVE};
        // "X:" alone is that drive's current directory.
        root[2] = L'\0';
        auto full = full_name_of(root);
        if (!full.ok())
            return {{}, full.error};
        return {utf8_of(full.value), 0};
    }
    wchar_t directory[MAX_PATH * 2];
    DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(std::size(directory)), directory);
    if (length == 0 || length >= std::size(directory))
        return {{}, length == 0 ? last_error() : ERROR_FILENAME_EXCED_RANGE};
    return {utf8_of({directory, length}), 0};
}

}  // namespace charweld::os::windows
