// What the pieces of the POSIX host share: the standard descriptors, the descriptor behind a
// handle and the handle of a descriptor, the parts of a name, and what a file's status tells of
// it.
#pragma once

#include <cstdint>
#include <string>

#include <fcntl.h>

#include <sys/stat.h>
#include <unistd.h>

#include "os/host.h"

namespace charweld::os::posix {

inline constexpr int input = STDIN_FILENO;
inline constexpr int output = STDOUT_FILENO;

inline int descriptor(Handle file)
{
    return static_cast<int>(file);
}

// The handle of a descriptor a call gave, or `no_handle` with the call's error.
inline Result<Handle> as_handle(const Result<int>& opened)
{
    return {opened.ok() ? opened.value : no_handle, opened.error};
}

// The directory a name is taken in: the one held, or the current one.
inline int at_of(Handle directory)
{
    return directory == no_handle ? AT_FDCWD : descriptor(directory);
}

// The directory a name lies in: what comes before its last slash, or "." for none.
inline std::string directory_of(const std::string& path)
{
    std::size_t last = path.rfind('/');
    if (last == std::string::npos)
        return ".";
    return last == 0 ? "/" : path.substr(0, last);
}

// A name's last component.
inline std::string last_component(const std::string& path)
{
    return path.substr(path.rfind('/') + 1);
}

inline FileInfo info_of(const struct stat& status)
{
    FileInfo info;
    info.kind = S_ISREG(status.st_mode)                      ? FileKind::regular
        : S_ISDIR(status.st_mode)                            ? FileKind::directory
        : S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode) ? FileKind::device
                                                             : FileKind::other;
    info.id = {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
    info.size = status.st_size;
    info.group = status.st_gid;
    info.permissions = status.st_mode & 07777;
    info.modified = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    info.changed = static_cast<std::int64_t>(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec;
    return info;
}

}  // namespace charweld::os::posix
