// The host on Windows: its files, through Win32 handles opened by UTF-16 names. Its other
// pieces: the devices (devices.cpp), the access lists (access_lists.cpp), the same-name mend's
// calls (same_name.cpp), the names (names.cpp), the console (console.cpp), the error table
// (errors.cpp) and its look at wine (wine.cpp); this_host() pairs the files with the console.
#include "os/windows/windows_host.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "os/until_break.h"
#include "os/windows/console.h"
#include "os/windows/errors.h"
#include "os/windows/files.h"
#include "os/windows/handles.h"
#include "os/windows/text.h"

namespace charweld::os::windows {
namespace {

DWORD desired_access(Access access)
{
    return access == Access::write_only ? GENERIC_WRITE : GENERIC_READ;
}

// Ordinary files are shared as POSIX files are, so that the destination can be opened (and
// told to be the source) while the source is open under another name.
constexpr DWORD shared = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A call cut short on a file that is not on a disk (a pipe, a console) may wait for ever; one
// on a disk file is made again.
auto may_wait_on(HANDLE file)
{
    return [file] { return !is_disk_file(file); };
}

}  // namespace

int opening_error(const std::wstring& path)
{
    int error = last_error();
    if ((error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) && path.size() >= 2 &&
        path[1] == L':') {
        wchar_t root[] = {path[0], L':', L'\\', L'\0'};
        if (GetDriveTypeW(root) == DRIVE_NO_ROOT_DIR)
            return ERROR_INVALID_DRIVE;
    }
    return error;
}

Result<std::wstring> full_name_of(const std::wstring& name)
{
    wchar_t full[MAX_PATH * 2];
    DWORD length = GetFullPathNameW(name.c_str(), static_cast<DWORD>(std::size(full)), full, nullptr);
    if (length == 0 || length >= std::size(full))
        return {{}, length == 0 ? last_error() : ERROR_FILENAME_EXCED_RANGE};
    return {std::wstring(full, length), 0};
}

bool identify(HANDLE file, FileId& id)
{
    FILE_ID_INFO about{};
    if (GetFileInformationByHandleEx(file, FileIdInfo, &about, sizeof about)) {
        std::uint64_t low = 0, high = 0;
        std::memcpy(&low, about.FileId.Identifier, sizeof low);
        std::memcpy(&high, about.FileId.Identifier + sizeof low, sizeof high);
        id = {about.VolumeSerialNumber, low ^ high};
        return true;
    }
    BY_HANDLE_FILE_INFORMATION older{};
    if (!GetFileInformationByHandle(file, &older))
        return false;
    id = {older.dwVolumeSerialNumber,
        (static_cast<std::uint64_t>(older.nFileIndexHigh) << 32) | older.nFileIndexLow};
    return true;
}

Result<FileInfo> info_of(HANDLE file)
{
    FileInfo info;
    DWORD type = GetFileType(file);
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR)
        return {{}, last_error()};
    if (type != FILE_TYPE_DISK) {
        info.kind = type == FILE_TYPE_CHAR ? FileKind::device : FileKind::other;
        info.id = {no_volume, static_cast<std::uint64_t>(as_handle(file))};
        return {info, 0};
    }
    FILE_STANDARD_INFO standard_info{};
    FILE_BASIC_INFO basic{};
    if (!identify(file, info.id) ||
        !GetFileInformationByHandleEx(file, FileStandardInfo, &standard_info, sizeof standard_info) ||
        !GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic))
        return {{}, last_error()};
    info.kind = standard_info.Directory ? FileKind::directory : FileKind::regular;
    info.size = standard_info.EndOfFile.QuadPart;
    info.permissions = basic.FileAttributes;
    info.modified = basic.LastWriteTime.QuadPart;
    info.changed = basic.ChangeTime.QuadPart;
    return {info, 0};
}

bool is_disk_file(HANDLE file)
{
    return GetFileType(file) == FILE_TYPE_DISK;
}

bool give_plain_attributes(HANDLE file, DWORD wanted)
{
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic))
        return false;
    DWORD attributes = (basic.FileAttributes & ~kept_attributes) | (wanted & kept_attributes);
    if (attributes == 0)
        attributes = FILE_ATTRIBUTE_NORMAL;
    basic.FileAttributes = attributes;
    basic.CreationTime.QuadPart = basic.LastAccessTime.QuadPart = 0;  // 0: left as they are
    basic.LastWriteTime.QuadPart = basic.ChangeTime.QuadPart = 0;
    return SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic) != 0;
}

std::wstring WindowsFiles::name_in(Handle at, const std::string& path) const
{
    auto directory = directories_.find(at);
    if (directory == directories_.end())
        return wide_of(path);
    return directory->second + L"\\" + wide_of(path);
}

Result<Handle> WindowsFiles::open(Handle at, const std::string& path, Access access)
{
    std::wstring name = name_in(at, path);
    // Windows refuses to open a read-only file for writing, whoever asks; wine lets root do it
    // (its rule is the Linux mode), and the mend would then cut and write the file. The
    // attribute itself is asked first, so that a read-only destination is refused and left
    // untouched whoever runs the program.
    if (access == Access::write_only) {
        DWORD attributes = GetFileAttributesW(name.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            return {no_handle, ERROR_ACCESS_DENIED};
    }
    HANDLE file = CreateFileW(
        name.c_str(), desired_access(access), shared, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return {no_handle, opening_error(name)};
    return {as_handle(file), 0};
}

// Held without sharing its deletion: nobody renames or removes the directory while the run
// holds it, so that its name leads to it to the end.
Result<Handle> WindowsFiles::open_directory(Handle at, const std::string& path)
{
    auto full = full_name_of(name_in(at, path));
    if (!full.ok())
        return {no_handle, full.error};
    HANDLE directory =
        CreateFileW(full.value.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (directory == INVALID_HANDLE_VALUE)
        return {no_handle, opening_error(full.value)};
    std::wstring kept = full.value;
    while (kept.size() > 3 && (kept.back() == L'\\' || kept.back() == L'/'))
        kept.pop_back();
    if (kept.size() == 3 && kept[1] == L':')
        kept.pop_back();  // a drive's root: names follow its separator
    directories_[as_handle(directory)] = kept;
    return {as_handle(directory), 0};
}

Result<Handle> WindowsFiles::create(Handle at, const std::string& path)
{
    std::wstring name = name_in(at, path);
    // A file is always a new one: whatever stands under its name (a link, a file made since it
    // was found missing) is refused. It is the user's alone until it is whole.
    return create_new_private(name, GENERIC_WRITE, shared, FILE_ATTRIBUTE_NORMAL);
}

Result<std::size_t> WindowsFiles::read(Handle file, char* into, std::size_t count)
{
    HANDLE h = handle_of(file);
    auto wanted = static_cast<DWORD>(std::min<std::size_t>(count, std::size_t{1} << 30));
    if (is_serial(file))
        return read_serial(file, into, wanted);
    return until_break(ERROR_OPERATION_ABORTED, may_wait_on(h), [&]() -> Result<std::size_t> {
        DWORD got = 0;
        if (ReadFile(h, into, wanted, &got, nullptr))
            return {got, 0};
        int error = last_error();
        // The writer of a pipe has closed it: its end.
        if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF)
            return {0, 0};
        return {0, error};
    });
}

Result<std::size_t> WindowsFiles::write(Handle file, const char* bytes, std::size_t count)
{
    HANDLE h = handle_of(file);
    auto wanted = static_cast<DWORD>(std::min<std::size_t>(count, std::size_t{1} << 30));
    return until_break(ERROR_OPERATION_ABORTED, may_wait_on(h), [&]() -> Result<std::size_t> {
        DWORD put = 0;
        if (WriteFile(h, bytes, wanted, &put, nullptr))
            return {put, 0};
        return {0, last_error()};
    });
}

Result<int> WindowsFiles::truncate(Handle file)
{
    FILE_END_OF_FILE_INFO end{};
    if (!SetFileInformationByHandle(handle_of(file), FileEndOfFileInfo, &end, sizeof end))
        return {0, last_error()};
    return {0, 0};
}

// Windows has no copy between two open handles at their positions: the mend reads and writes.
// Nothing is preallocated either: no measurement here says that it would pay, and storage left
// unused would have to be given back on every way out.
Result<std::size_t> WindowsFiles::copy(Handle, Handle, std::size_t, std::int64_t)
{
    return {0, error::unsupported};
}

Result<int> WindowsFiles::sync(Handle file)
{
    if (!FlushFileBuffers(handle_of(file)))
        return {0, last_error()};
    return {0, 0};
}

Result<int> WindowsFiles::close(Handle file)
{
    if (file == serial_probed_)
        serial_probed_ = no_handle;
    directories_.erase(file);
    if (!CloseHandle(handle_of(file)))
        return {0, last_error()};
    return {0, 0};
}

Result<FileInfo> WindowsFiles::fstat(Handle file)
{
    return info_of(handle_of(file));
}

// No access to the content: no sharing of another opening stands in the way. A name's own
// entry is not followed where it is a link (a reparse point), which is no plain file: its
// attributes, which the stat has read, tell it.
Result<FileInfo> WindowsFiles::fstatat(Handle at, const std::string& path, Look look)
{
    std::wstring name = name_in(at, path);
    DWORD flags =
        FILE_FLAG_BACKUP_SEMANTICS | (look == Look::through_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    HANDLE file = CreateFileW(name.c_str(), 0, shared, nullptr, OPEN_EXISTING, flags, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return {{}, opening_error(name)};
    auto info = info_of(file);
    constexpr DWORD not_plain = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY;
    if (info.ok() && info.value.kind == FileKind::regular && look != Look::through_links &&
        (info.value.permissions & not_plain) != 0)
        info.value.kind = FileKind::other;
    CloseHandle(file);
    return info;
}

Result<FileInfo> WindowsFiles::stat_output()
{
    HANDLE output = standard(STD_OUTPUT_HANDLE);
    if (output == nullptr || output == INVALID_HANDLE_VALUE)
        return {{}, ERROR_INVALID_HANDLE};
    return info_of(output);
}

// One volume may show several serial numbers: under wine each drive letter gives its own,
// and a file handed in from outside the drives has none (0). So where the serials differ, or
// one is 0, the file's number must agree together with its size and its last write: a false
// refusal costs less than a lost font, and an equal number alone (two mounts) is no proof.
bool WindowsFiles::is_same_file(const FileInfo& a, const FileInfo& b) const
{
    if (a.id.volume == no_volume || b.id.volume == no_volume)
        return a.id == b.id;
    if (a.id.index != b.id.index)
        return false;
    if (a.id.volume == b.id.volume && a.id.volume != 0)
        return true;
    return a.kind == b.kind && a.size == b.size && a.modified == b.modified;
}

Failure WindowsFiles::failure_for(int error, Operation operation) const
{
    return failure_for_windows_error(error, operation);
}

bool WindowsFiles::is_missing(int error) const
{
    return error == ERROR_FILE_NOT_FOUND;
}

}  // namespace charweld::os::windows

namespace charweld::os {

Host this_host()
{
    static windows::WindowsFiles files;
    static windows::WindowsConsole console;
    return {files, console};
}

}  // namespace charweld::os
