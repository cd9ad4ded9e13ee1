// The same-name mend's calls on Windows: TEMP.#$% made new and private, and held by its sharing
// (which leaves `lock` nothing to do); another run's file asked for by that sharing
// (`test_lock`); the directory and the name a font's name leads to (`entry_of`); a second handle
// of the mend; the font deleted only while its name still designates the file that was read,
// unchanged; and the mend renamed without replacing anything.
#include <windows.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "os/windows/files.h"
#include "os/windows/handles.h"
#include "os/windows/text.h"
#include "os/windows/windows_host.h"

namespace charweld::os::windows {
namespace {

// The deletion that frees the name at once (Windows 10 1607 on), by its numbers, which older
// headers lack.
constexpr DWORD supports_immediate_delete = 0x00000400;  // FILE_SUPPORTS_POSIX_UNLINK_RENAME
constexpr auto disposition_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD delete_now = 0x00000001 | 0x00000002;  // delete, with POSIX semantics
struct DispositionEx {
    DWORD flags;
};

// Another entry of the name's directory answers to the name too, as the file system compares
// names: two names that differ in case alone in a Linux directory (under wine, or on a share
// of one), or two Linux names that wine shows alike. Once the file is deleted, the name is
// not free: it designates that other entry, and the mend could not be renamed there. Where the
// directory cannot be listed, nobody can tell: taken as so.
bool another_answers_to(const std::wstring& name)
{
    std::wstring own = name.substr(last_component_at(name));
    if (own.empty())
        return true;
    // A name without a wildcard is looked up alone; with its last character one, the names
    // that differ there are listed too, those that differ in case among them.
    std::wstring pattern = name;
    pattern.back() = L'?';
    WIN32_FIND_DATAW found{};
    HANDLE search =
        FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE)
        return true;
    int answering = 0;
    do {
        if (CompareStringOrdinal(found.cFileName, -1, own.c_str(), -1, TRUE) == CSTR_EQUAL)
            ++answering;
    } while (answering < 2 && FindNextFileW(search, &found));
    FindClose(search);
    return answering != 1;
}

}  // namespace

// Always a new file (CREATE_NEW), so that a link under its name (which wine shows as the file
// it points to) is never followed. Others may read it but not write it while the run has it:
// another run meets a sharing violation. It is opened for deletion and for its access list too:
// a run that does not finish its mend removes it through its hold, and one that does gives it
// the font's access list.
Result<Handle> WindowsFiles::create_private(Handle at, const std::string& path)
{
    std::wstring name = name_in(at, path);
    return create_new_private(name, GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC,
        FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
}

// A run's files are told held by their sharing (`create_private`); the font needs nothing more,
// since Windows has no exchange that would put it under the temporary name.
void WindowsFiles::lock(Handle)
{
}

// Another run holds its file for writing, and its sharing refuses a reader who does not share
// writing.
Result<Lock> WindowsFiles::test_lock(Handle at, const std::string& path)
{
    std::wstring name = name_in(at, path);
    HANDLE file = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
        FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        int error = opening_error(name);
        if (error == ERROR_SHARING_VIOLATION)
            return {{true, {}}, 0};
        return {{}, error};
    }
    auto info = info_of(file);
    CloseHandle(file);
    if (!info.ok())
        return {{}, info.error};
    return {{false, info.value}, 0};
}

// The file the name designates, by the name it has itself: a short (8.3) name in its long form,
// a link (a Linux symbolic link under wine too) resolved to the file it leads to, so that the
// mend replaces that file and the link stays. Where only the case differs the name stays as
// typed; where it designates nothing, it is the name's own directory and last component.
Result<Entry> WindowsFiles::entry_of(Handle at, const std::string& path)
{
    auto full = full_name_of(name_in(at, path));
    if (!full.ok())
        return {{}, full.error};
    std::wstring name = full.value;
    HANDLE file = CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        wchar_t final_name[MAX_PATH * 2];
        DWORD final_length = GetFinalPathNameByHandleW(file, final_name,
            static_cast<DWORD>(std::size(final_name)), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        CloseHandle(file);
        if (final_length > 0 && final_length < std::size(final_name)) {
            // The name as the program writes it: without the prefix of the long form.
            std::wstring resolved(final_name, final_length);
            if (resolved.starts_with(L"\\\\?\\UNC\\"))
                resolved = L"\\\\" + resolved.substr(8);
            else if (resolved.starts_with(L"\\\\?\\"))
                resolved = resolved.substr(4);
            if (CompareStringOrdinal(resolved.c_str(), -1, name.c_str(), -1, TRUE) != CSTR_EQUAL)
                name = resolved;
        }
    }
    std::size_t last = last_component_at(name);
    if (last == 0)
        return {{}, ERROR_INVALID_NAME};
    auto directory = open_directory(no_handle, utf8_of(name.substr(0, last)));
    if (!directory.ok())
        return {{}, directory.error};
    Entry found_entry;
    found_entry.directory = directory.value;
    found_entry.name = utf8_of(name.substr(last));
    auto entry = fstatat(found_entry.directory, found_entry.name, Look::entry);
    found_entry.found = entry.ok();
    if (found_entry.found)
        found_entry.entry = entry.value;
    return {found_entry, 0};
}

// The copy has the same opening, so the sharing stays in force when the other handle is closed,
// and either can still flush the file, give it attributes and let it be renamed.
Result<Handle> WindowsFiles::duplicate(Handle file)
{
    HANDLE copy = nullptr;
    HANDLE process = GetCurrentProcess();
    if (!DuplicateHandle(process, handle_of(file), process, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return {no_handle, last_error()};
    return {as_handle(copy), 0};
}

// The name's file is opened for deletion, compared and deleted through that handle. Alone with
// it, the run deletes it at once; where another program has it open, only a volume that
// deletes at once (POSIX semantics) frees the name now: anywhere else the deletion would stay
// pending, the font vanishing later, and nothing is deleted. Nor is it where another entry
// answers to the name, which the deletion would not free.
Result<int> WindowsFiles::remove(Handle at, const std::string& path, const FileInfo& like)
{
    std::wstring name = name_in(at, path);
    constexpr DWORD access = DELETE | FILE_READ_ATTRIBUTES;
    constexpr DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;
    HANDLE file = CreateFileW(name.c_str(), access, 0, nullptr, OPEN_EXISTING, flags, nullptr);
    bool alone = file != INVALID_HANDLE_VALUE;
    if (!alone && GetLastError() == ERROR_SHARING_VIOLATION)
        file = CreateFileW(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
            nullptr, OPEN_EXISTING, flags, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return {0, opening_error(name)};
    // The same file, unchanged since it was read: a volume of the network may keep a file's
    // number when another takes its place.
    auto named = info_of(file);
    if (!named.ok() || !is_same_file(named.value, like) || !unchanged_since(named.value, like) ||
        another_answers_to(name)) {
        CloseHandle(file);
        return {0, error::not_expected};
    }
    bool deleted = false;
    if (alone) {
        FILE_DISPOSITION_INFO disposition{TRUE};
        deleted =
            SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
    } else {
        DWORD features = 0;
        if (GetVolumeInformationByHandleW(file, nullptr, 0, nullptr, nullptr, &features, nullptr, 0) &&
            (features & supports_immediate_delete) != 0) {
            DispositionEx disposition{delete_now};
            deleted =
                SetFileInformationByHandle(file, disposition_info_ex, &disposition, sizeof disposition) != 0;
        } else {
            SetLastError(ERROR_SHARING_VIOLATION);
        }
    }
    int error = deleted ? 0 : last_error();
    CloseHandle(file);
    return {0, error};
}

Result<int> WindowsFiles::remove_open(Handle file, Handle at, const std::string& path)
{
    auto held = info_of(handle_of(file));
    if (!held.ok())
        return {0, held.error};
    // A read-only file is not deleted: the run's own (a mend that took its font's attribute)
    // loses the attribute first.
    if (!give_plain_attributes(handle_of(file), 0))
        return {0, last_error()};
    // Deleted through a handle of its name as it is now, shared with the run's: wine deletes a
    // file through a handle by the name that handle was opened by, which a rename took away.
    // Wine also tells a handle's volume serial 0 once its file was renamed, so the numbers are
    // compared as for any two files whose serials cannot be trusted.
    std::wstring name = name_in(at, path);
    HANDLE named = CreateFileW(name.c_str(), DELETE | FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (named == INVALID_HANDLE_VALUE)
        return {0, opening_error(name)};
    auto now = info_of(named);
    FILE_DISPOSITION_INFO disposition{TRUE};
    int error = 0;
    if (!now.ok() || !is_same_file(now.value, held.value))
        error = error::not_expected;
    else if (!SetFileInformationByHandle(named, FileDispositionInfo, &disposition, sizeof disposition))
        error = last_error();
    CloseHandle(named);
    return {0, error};
}

// A file the run holds is renamed through its handle, which then goes by its new name (wine
// would otherwise set an access list through it on the name it had). Without replacing, an
// existing name is refused, and another volume is too: the file keeps its old name. Windows has
// no exchange of two names.
Result<int> WindowsFiles::renameat(
    Handle from_at, const std::string& from, Handle to_at, const std::string& to, Rename how, Handle held)
{
    if (how == Rename::exchange)
        return {0, error::unsupported};
    std::wstring new_name = name_in(to_at, to);
    if (held == no_handle) {
        if (!MoveFileExW(name_in(from_at, from).c_str(), new_name.c_str(), MOVEFILE_WRITE_THROUGH))
            return {0, last_error()};
        return {0, 0};
    }
    std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + new_name.size() * sizeof(wchar_t));
    auto* renaming = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    renaming->ReplaceIfExists = FALSE;
    renaming->RootDirectory = nullptr;
    renaming->FileNameLength = static_cast<DWORD>(new_name.size() * sizeof(wchar_t));
    std::memcpy(renaming->FileName, new_name.data(), new_name.size() * sizeof(wchar_t));
    if (!SetFileInformationByHandle(
            handle_of(held), FileRenameInfo, renaming, static_cast<DWORD>(buffer.size())))
        return {0, last_error()};
    static_cast<void>(FlushFileBuffers(handle_of(held)));
    return {0, 0};
}

}  // namespace charweld::os::windows
