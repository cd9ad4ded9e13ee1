// The names of the Windows host: its rules (drive letters, both separators, no case), the
// current directory of a drive, the name a link or a short name leads to, and the command line
// as Windows keeps it.
#include <windows.h>

#include <iterator>
#include <string>

#include "os/windows/handles.h"
#include "os/windows/text.h"
#include "os/windows/windows_host.h"

namespace charweld::os::windows {

const NameRules& WindowsHost::name_rules() const
{
    static constexpr NameRules rules{
        .drive_letters = true, .separators = "\\/", .case_blind = true, .network_names = true};
    return rules;
}

Result<std::string> WindowsHost::current_directory(char drive)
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

// The file the name designates, by the name it has itself: a short (8.3) name in its long form,
// a link (a Linux symbolic link under wine too) resolved to the file it leads to, so that the
// mend replaces that file and the link stays. Where only the case differs the name stays as
// typed.
std::string WindowsHost::replaced_name(const std::string& path)
{
    std::wstring name = wide_of(path);
    HANDLE file = CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return path;
    wchar_t final_name[MAX_PATH * 2];
    DWORD length = GetFinalPathNameByHandleW(
        file, final_name, static_cast<DWORD>(std::size(final_name)), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    CloseHandle(file);
    if (length == 0 || length >= std::size(final_name))
        return path;
    // The name as the program writes it: without the prefix of the long form.
    std::wstring resolved(final_name, length);
    if (resolved.starts_with(L"\\\\?\\UNC\\"))
        resolved = L"\\\\" + resolved.substr(8);
    else if (resolved.starts_with(L"\\\\?\\"))
        resolved = resolved.substr(4);
    if (CompareStringOrdinal(resolved.c_str(), -1, name.c_str(), -1, TRUE) == CSTR_EQUAL)
        return path;
    return utf8_of(resolved);
}

// Windows keeps the command line as one text: the program's name is skipped, argv unused.
CommandLine WindowsHost::command_line(int, const char* const*)
{
    std::string tail = command_tail_of(GetCommandLineW());
    return {tail, {}, arguments_of(tail)};
}

}  // namespace charweld::os::windows
