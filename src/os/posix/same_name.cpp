// The calls of a same-name mend: the new file given the font's owner, permissions and
// attributes, held against another run, renamed into the font's name without replacing
// anything, and a name removed only while it still designates the file meant.
#include <cerrno>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/types.h>
#include <unistd.h>

#include "os/posix/descriptors.h"
#include "os/posix/features.h"
#include "os/posix/posix_host.h"
#include "os/posix/retrying.h"
#if CHARWELD_HAVE_SYS_SYSMACROS_H
#include <sys/sysmacros.h>  // major and minor; <sys/types.h> has them on the BSDs and macOS
#endif

namespace charweld::os::posix {

// As far as the run may: the owner and group first, since a change of owner clears the
// set-user and set-group bits that the permissions then put back.
bool PosixHost::give_attributes(Handle file, const FileInfo& like, const std::string& like_path)
{
    int fd = descriptor(file);
    auto owner = static_cast<uid_t>(like.owner);
    auto group = static_cast<gid_t>(like.group);
    // Only root may give a file away, and only a member may give it a group: else it keeps ours.
    if (!retrying([&] { return system_.fchown(fd, owner, group); }).ok())
        static_cast<void>(retrying([&] { return system_.fchown(fd, static_cast<uid_t>(-1), group); }));
    auto now = retrying([&] { return system_.fstat(fd); });
    if (!now.ok())
        return false;
    // A group that is not the font's gets none of the font's group rights, and an owner that is
    // not the font's none of its set-user bit.
    bool group_kept = now.value.st_gid == group;
    auto permissions = static_cast<mode_t>(like.permissions);
    if (!group_kept)
        permissions &= static_cast<mode_t>(~(S_ISGID | S_IRWXG));
    if (now.value.st_uid != owner)
        permissions &= static_cast<mode_t>(~S_ISUID);
    if (!retrying([&] { return system_.fchmod(fd, permissions); }).ok())
        return false;
    return give_extended_attributes(fd, like_path, group_kept);
}

namespace {

constexpr std::string_view access_list = "system.posix_acl_access";

// An access list as the kernel hands it over: a 4-byte version, then entries of a 2-byte tag, a
// 2-byte permission and a 4-byte id, little-endian.
constexpr std::size_t acl_header_size = 4;
constexpr std::size_t acl_entry_size = 8;
constexpr unsigned char acl_owning_group = 0x04;

// The owning group's entry loses its rights: the file's group is not the font's.
void drop_owning_group(std::string& list)
{
    for (std::size_t at = acl_header_size; at + acl_entry_size <= list.size(); at += acl_entry_size)
        if (static_cast<unsigned char>(list[at]) == acl_owning_group && list[at + 1] == '\0') {
            list[at + 2] = '\0';
            list[at + 3] = '\0';
        }
}

}  // namespace

// After the permissions, so that the mask of the access list is the font's. Attributes of the
// security modules are copied where the run may set them; any other that cannot be copied
// would leave the file unlike the font.
bool PosixHost::give_extended_attributes(int fd, const std::string& like_path, bool group_kept)
{
    // An access list the temporary file took from its directory is not the font's.
    auto removed = retrying([&] { return system_.remove_attribute(fd, access_list.data()); });
    if (!removed.ok() && removed.error != ENODATA && removed.error != ENOTSUP)
        return false;
    auto names = retrying([&] { return system_.list_attributes(like_path.c_str()); });
    if (!names.ok())
        return names.error == ENOTSUP || names.error == ENOSYS;
    for (std::size_t at = 0; at < names.value.size();) {
        std::size_t end = names.value.find('\0', at);
        std::string name = names.value.substr(at, end - at);
        at = end == std::string::npos ? names.value.size() : end + 1;
        bool optional = name.starts_with("security.");
        auto value = retrying([&] { return system_.get_attribute(like_path.c_str(), name.c_str()); });
        if (!value.ok() && value.error == ENODATA)
            continue;  // gone since the list was made
        if (!value.ok()) {
            if (optional)
                continue;
            return false;
        }
        if (name == access_list && !group_kept)
            drop_owning_group(value.value);
        auto set = retrying([&] { return system_.set_attribute(fd, name.c_str(), value.value); });
        if (!set.ok() && !optional)
            return false;
    }
    return true;
}

Result<Handle> PosixHost::hold(Handle file, FileId id, const std::string& path)
{
    // The lock has a descriptor of its own, so that closing the file does not drop it.
    auto lock = retrying([&] { return system_.dup(descriptor(file)); });
    if (!lock.ok())
        return {no_handle, lock.error};
    auto locked = retrying([&] { return system_.flock(lock.value, LOCK_EX | LOCK_NB); });
    // Some network and FUSE file systems take no lock at all: the run goes on unlocked there,
    // as it would without the lock, rather than refuse every same-name mend.
    bool no_locks = !locked.ok() &&
        (locked.error == ENOLCK || locked.error == EOPNOTSUPP || locked.error == ENOSYS ||
            locked.error == EINVAL);
    // Another run may have renamed the file away between our opening and our lock.
    bool still_named = false;
    if (locked.ok() || no_locks) {
        auto named = retrying([&] { return system_.lstat(path.c_str()); });
        still_named = named.ok() && info_of(named.value).id == id;
    }
    if (!still_named) {
        // Nothing was written through it: its closing cannot lose anything.
        static_cast<void>(system_.close(lock.value));
        return {no_handle, error::busy};
    }
    return {lock.value, 0};
}

// POSIX deletes by name alone: the name is looked at right before, as close to the deletion
// as the system allows.
Result<int> PosixHost::remove(const std::string& path, FileId id)
{
    auto named = retrying([&] { return system_.lstat(path.c_str()); });
    if (!named.ok())
        return {0, named.error};
    if (info_of(named.value).id != id)
        return {0, error::busy};
    return retrying([&] { return system_.unlink(path.c_str()); });
}

Result<int> PosixHost::remove_open(Handle file, const std::string& path)
{
    auto held = retrying([&] { return system_.fstat(descriptor(file)); });
    if (!held.ok())
        return {0, held.error};
    return remove(path, info_of(held.value).id);
}

// A symbolic link stays: the file it designates is the one replaced, in its own directory.
std::string PosixHost::replaced_name(const std::string& path)
{
    auto named = retrying([&] { return system_.lstat(path.c_str()); });
    if (!named.ok() || !S_ISLNK(named.value.st_mode))
        return path;
    auto resolved = system_.realpath(path.c_str());
    return resolved.ok() ? resolved.value : path;
}

Result<Place> PosixHost::place_of(const std::string& path, bool follow)
{
    auto place = retrying([&] { return system_.statx(path.c_str(), follow); });
    if (place.ok() || place.error != ENOSYS)
        return place;
    // An older kernel, or a system without statx: the device number alone.
    auto old = retrying([&] { return follow ? system_.stat(path.c_str()) : system_.lstat(path.c_str()); });
    if (!old.ok())
        return {{}, old.error};
    return {{major(old.value.st_dev), minor(old.value.st_dev), 0}, 0};
}

// A rename reaches no further than its mount: another file system, a btrfs subvolume and a bind
// mount of the same file system each refuse it, and the mount id tells the last from the rest.
Result<int> PosixHost::can_rename(const std::string& from, const std::string& to)
{
    std::size_t last = to.rfind('/');
    std::string directory = last == 0 ? "/" : to.substr(0, last);
    auto here = place_of(from, false);
    if (!here.ok())
        return {0, here.error};
    auto there = place_of(directory, true);
    if (!there.ok())
        return {0, there.error};
    const auto& [major_a, minor_a, mount_a] = here.value;
    const auto& [major_b, minor_b, mount_b] = there.value;
    bool same =
        major_a == major_b && minor_a == minor_b && (mount_a == 0 || mount_b == 0 || mount_a == mount_b);
    return {0, same ? 0 : error::unsupported};
}

// renameat2 where the file system has it; else a second link and the removal of the first;
// else, where there are no links either, a look for the name right before a plain rename.
Result<int> PosixHost::rename_without_replacing(const std::string& from, const std::string& to)
{
    auto renamed = retrying([&] { return system_.rename_noreplace(from.c_str(), to.c_str()); });
    if (!renamed.ok() &&
        (renamed.error == EINVAL || renamed.error == ENOSYS || renamed.error == EOPNOTSUPP)) {
        renamed = retrying([&] { return system_.link(from.c_str(), to.c_str()); });
        if (renamed.ok()) {
            // The mended file has its name, and the rename is done. The old name left as a
            // second link would make the next run in the directory refuse it (a temporary file
            // with bytes): it is taken away once more, and where it still stays, it is told.
            bool removed = retrying([&] { return system_.unlink(from.c_str()); }).ok() ||
                retrying([&] { return system_.unlink(from.c_str()); }).ok();
            renamed.value = removed ? 0 : old_name_left;
        } else if (renamed.error == EPERM || renamed.error == EOPNOTSUPP || renamed.error == ENOSYS) {
            auto existing = retrying([&] { return system_.lstat(to.c_str()); });
            renamed = existing.ok() ? failed(EEXIST)
                : existing.error != ENOENT
                ? failed(existing.error)
                : retrying([&] { return system_.rename(from.c_str(), to.c_str()); });
        }
    }
    if (renamed.ok())
        sync_directory_of(to);
    return renamed;
}

// Best effort: the new name itself reaches the disk.
void PosixHost::sync_directory_of(const std::string& name)
{
    std::string directory = name.substr(0, name.rfind('/') + 1);
    auto opened =
        retrying([&] { return system_.open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); });
    if (!opened.ok())
        return;
    // The rename is done either way; a directory that cannot be synced keeps it in memory.
    static_cast<void>(retrying([&] { return system_.fsync(opened.value); }));
    static_cast<void>(system_.close(opened.value));
}

}  // namespace charweld::os::posix
