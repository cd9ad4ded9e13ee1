// The calls of a same-name mend: the new file made private and the run's own, given the font's
// owner, permissions and attributes read through the font's descriptor, renamed without
// replacing anything, and a name removed only while it still designates the file meant,
// unchanged.
#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/types.h>
#include <unistd.h>

#include "os/posix/descriptors.h"
#include "os/posix/posix_host.h"
#include "os/posix/retrying.h"

namespace charweld::os::posix {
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

// The names of a list of attributes, each ended by a zero byte.
std::vector<std::string> names_in(const std::string& list)
{
    std::vector<std::string> names;
    for (std::size_t at = 0; at < list.size();) {
        std::size_t end = list.find('\0', at);
        if (end == std::string::npos)
            end = list.size();
        if (end > at)
            names.push_back(list.substr(at, end - at));
        at = end + 1;
    }
    return names;
}

// The security modules' attributes are theirs to set: copied where the run may, and never
// removed. Any other that cannot be made the font's would leave the file unlike the font.
bool is_optional(std::string_view name)
{
    return name.starts_with("security.");
}

bool is_unchanged(const FileInfo& now, const FileInfo& like)
{
    return now.id == like.id && now.size == like.size && now.modified == like.modified &&
        now.changed == like.changed;
}

}  // namespace

// O_EXCL with mode 0600: a new file, never through a link, open to its owner alone from its
// making. An access list its directory's default one gives it grants nothing under that mode
// (its mask is empty); it goes all the same, so that no later change of the permissions wakes
// it.
Result<Handle> PosixHost::create_private(const std::string& path)
{
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    auto created = retrying([&] { return system_.open(path.c_str(), flags, 0600); });
    if (!created.ok())
        return {no_handle, created.error == EEXIST ? taken_by(path) : created.error};
    int fd = created.value;
    // Another run on this machine that finds the name sees it in use. Nothing depends on the
    // lock: a file system without locks, or another machine, sees the name taken all the same.
    static_cast<void>(retrying([&] { return system_.flock(fd, LOCK_EX | LOCK_NB); }));
    // Where it stays, the copy is made like the font before it is given the font's permissions.
    static_cast<void>(drop_inherited_access_list(fd));
    return {fd, 0};
}

// Only where the file lists one: a file system that refuses to remove what is not there (EIO
// on some FUSE mounts) must not make every new file fail.
Result<int> PosixHost::drop_inherited_access_list(int fd)
{
    auto present = retrying([&] { return system_.list_attributes(fd); });
    if (!present.ok())
        return {0, 0};  // no attributes shown, or none in this build: nothing came with the file
    auto names = names_in(present.value);
    if (std::find(names.begin(), names.end(), access_list) == names.end())
        return {0, 0};
    auto removed = retrying([&] { return system_.remove_attribute(fd, access_list.data()); });
    if (!removed.ok() && removed.error == ENODATA)
        return {0, 0};
    return removed;
}

// A plain file that another run holds locked, or that is still empty (a run that has only just
// made it writes it from its first flush on, and takes its lock at once), is in use; so is a
// name that is gone by the time it is looked at: another run has just renamed its mend away.
// Anything else is taken: a leftover, maybe the only copy of a font, or another user's file.
int PosixHost::taken_by(const std::string& path)
{
    auto named = lstat_afresh(path);
    if (!named.ok())
        return named.error == ENOENT ? error::busy : error::taken;
    if (!S_ISREG(named.value.st_mode))
        return error::taken;
    if (named.value.st_size == 0)
        return error::busy;
    constexpr int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    auto opened = retrying([&] { return system_.open(path.c_str(), flags, 0); });
    if (!opened.ok())
        return opened.error == ENOENT ? error::busy : error::taken;
    // Only asked: a shared lock taken here goes with the closing, and nothing is read or written.
    auto locked = retrying([&] { return system_.flock(opened.value, LOCK_SH | LOCK_NB); });
    bool in_use = !locked.ok() && locked.error == EWOULDBLOCK;
    // Unlocked, it may be another run's that was renamed to its font and closed since it was
    // opened here: then the name no longer leads to it.
    if (!in_use) {
        auto held = retrying([&] { return system_.fstat(opened.value); });
        auto now = lstat_afresh(path);
        in_use = held.ok() &&
            (now.ok() ? now.value.st_ino != held.value.st_ino || now.value.st_dev != held.value.st_dev
                      : now.error == ENOENT);
    }
    static_cast<void>(system_.close(opened.value));
    return in_use ? error::busy : error::taken;
}

Result<struct stat> PosixHost::lstat_afresh(const std::string& path)
{
    auto fresh = retrying([&] { return system_.lstat_afresh(path.c_str()); });
    if (fresh.ok() || fresh.error != ENOSYS)
        return fresh;
    return retrying([&] { return system_.lstat(path.c_str()); });
}

Result<Handle> PosixHost::duplicate(Handle file)
{
    auto copy = retrying([&] { return system_.dup(descriptor(file)); });
    return {copy.ok() ? copy.value : no_handle, copy.error};
}

// As far as the run may: the owner and group first, since a change of owner clears the
// set-user and set-group bits that the permissions then put back. The attributes the file has
// and the font has not go before the permissions, so that none of them is woken by them; the
// font's own come after, so that the mask of its access list is the font's.
bool PosixHost::give_attributes(Handle file, Handle like)
{
    int fd = descriptor(file);
    int font = descriptor(like);
    auto read = retrying([&] { return system_.fstat(font); });
    if (!read.ok())
        return false;
    // A build without the attribute calls copies none (ENOSYS). A file system that shows none
    // (ENOTSUP) may hide an access list that keeps someone out of the font: the copy cannot be
    // made alike, and the font stays.
    auto listed = retrying([&] { return system_.list_attributes(font); });
    if (!listed.ok() && listed.error != ENOSYS)
        return false;
    std::vector<std::string> wanted = listed.ok() ? names_in(listed.value) : std::vector<std::string>{};

    auto owner = read.value.st_uid;
    auto group = read.value.st_gid;
    // Only root may give a file away, and only a member may give it a group: else it keeps ours.
    if (!retrying([&] { return system_.fchown(fd, owner, group); }).ok())
        static_cast<void>(retrying([&] { return system_.fchown(fd, static_cast<uid_t>(-1), group); }));
    auto now = retrying([&] { return system_.fstat(fd); });
    if (!now.ok())
        return false;
    if (listed.ok() && !remove_attributes_but(fd, wanted))
        return false;
    // A group that is not the font's gets none of the font's group rights, and an owner that is
    // not the font's none of its set-user bit.
    bool group_kept = now.value.st_gid == group;
    auto permissions = static_cast<mode_t>(read.value.st_mode & 07777);
    if (!group_kept)
        permissions &= static_cast<mode_t>(~(S_ISGID | S_IRWXG));
    if (now.value.st_uid != owner)
        permissions &= static_cast<mode_t>(~S_ISUID);
    if (!retrying([&] { return system_.fchmod(fd, permissions); }).ok())
        return false;
    return copy_attributes(font, fd, wanted, group_kept);
}

// Those the file has and `kept` does not (an access list from its directory, say) are removed;
// one that is not there any more needs no removal.
bool PosixHost::remove_attributes_but(int fd, const std::vector<std::string>& kept)
{
    auto present = retrying([&] { return system_.list_attributes(fd); });
    if (!present.ok())
        return present.error == ENOTSUP || present.error == ENOSYS;
    for (const std::string& name : names_in(present.value)) {
        if (is_optional(name) || std::find(kept.begin(), kept.end(), name) != kept.end())
            continue;
        auto removed = retrying([&] { return system_.remove_attribute(fd, name.c_str()); });
        if (!removed.ok() && removed.error != ENODATA)
            return false;
    }
    return true;
}

bool PosixHost::copy_attributes(int from, int to, const std::vector<std::string>& names, bool group_kept)
{
    for (const std::string& name : names) {
        auto value = retrying([&] { return system_.get_attribute(from, name.c_str()); });
        if (!value.ok() && value.error == ENODATA)
            continue;  // gone since the list was made
        if (!value.ok()) {
            if (is_optional(name))
                continue;
            return false;
        }
        if (name == access_list && !group_kept)
            drop_owning_group(value.value);
        auto set = retrying([&] { return system_.set_attribute(to, name.c_str(), value.value); });
        if (!set.ok() && !is_optional(name))
            return false;
    }
    return true;
}

// POSIX deletes by name alone: the name is looked at right before, as close to the deletion
// as the system allows, and afresh: a network or FUSE file system may answer from attributes
// it cached, and it may keep a file's numbers when another takes its name, so the size and the
// times must be as they were read too.
Result<int> PosixHost::remove(const std::string& path, const FileInfo& like)
{
    auto named = lstat_afresh(path);
    if (!named.ok())
        return {0, named.error};
    if (!is_unchanged(info_of(named.value), like))
        return {0, error::busy};
    return retrying([&] { return system_.unlink(path.c_str()); });
}

Result<int> PosixHost::remove_open(Handle file, const std::string& path)
{
    auto held = retrying([&] { return system_.fstat(descriptor(file)); });
    if (!held.ok())
        return {0, held.error};
    auto named = retrying([&] { return system_.lstat(path.c_str()); });
    if (!named.ok())
        return {0, named.error};
    if (info_of(named.value).id != info_of(held.value).id)
        return {0, error::busy};
    return retrying([&] { return system_.unlink(path.c_str()); });
}

// A symbolic link stays: the file it designates is the one replaced, in its own directory. The
// directory of any other font is named as the system finds it, every link resolved, so that a
// link to the current directory is seen to be it.
std::string PosixHost::replaced_name(const std::string& path)
{
    auto named = retrying([&] { return system_.lstat(path.c_str()); });
    if (!named.ok())
        return path;
    if (S_ISLNK(named.value.st_mode)) {
        auto resolved = system_.realpath(path.c_str());
        return resolved.ok() ? resolved.value : path;
    }
    std::size_t last = path.rfind('/');
    if (last == std::string::npos)
        return path;
    std::string directory = last == 0 ? "/" : path.substr(0, last);
    auto resolved = system_.realpath(directory.c_str());
    if (!resolved.ok())
        return path;
    return resolved.value + (resolved.value.ends_with('/') ? "" : "/") + path.substr(last + 1);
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
