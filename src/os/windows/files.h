// What the pieces of the Windows host share about a file: why its opening failed, its name in
// full, who it is, what the program asks of it, whether it is on a disk, and the attributes a
// mend keeps.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "os/host.h"

namespace charweld::os::windows {

// Where a name's last component begins: after its last separator, or at its start.
inline std::size_t last_component_at(const std::wstring& name)
{
    std::size_t last = name.find_last_of(L"\\/");
    return last == std::wstring::npos ? 0 : last + 1;
}

// A name on a drive that does not exist is "not found" to CreateFileW; it is no such drive.
int opening_error(const std::wstring& path);

// The name written out in full (GetFullPathNameW), from the root of its drive or share: a
// relative name is taken in the current directory, or in its drive's.
Result<std::wstring> full_name_of(const std::wstring& name);

// Ids that no disk file has, for pipes and devices: each handle is a file of its own.
inline constexpr std::uint64_t no_volume = ~std::uint64_t{0};

// The file's identity: the volume's serial number and the file's number on it. The 128-bit
// number of newer volumes is folded into 64 bits; where the newer query is missing, the older.
bool identify(HANDLE file, FileId& id);

Result<FileInfo> info_of(HANDLE file);

bool is_disk_file(HANDLE file);

// The read-only and hidden attributes a mend keeps of its font.
inline constexpr DWORD kept_attributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN;

// The read-only and hidden attributes as in `wanted`, the rest as they are.
bool give_plain_attributes(HANDLE file, DWORD wanted);

// Makes a new file (CREATE_NEW) that nobody but the run's user may open, from its making on,
// whatever its directory would pass on: both the destination the run creates and TEMP.#$%.
// Under wine the empty list makes it mode 0000, which not even its owner may open again by its
// name (wine opens a file by its name through the Linux permissions). Clearing its read-only
// attribute then gives the owner alone reading and writing: wine adds the owner's read and write
// bits, less the umask, and a write bit of the group or others only where they may read, which
// neither may. No moment lets anyone else open it. A name taken (by a file, a link) is
// `error::exists`.
Result<Handle> create_new_private(const std::wstring& name, DWORD access, DWORD sharing, DWORD flags);

}  // namespace charweld::os::windows
