// The calls of a same-name mend, each on a name in a directory held open: the new file made
// private and the run's own, the lock another run's file is asked for, the directory a font's
// name leads to, renames that never replace or that exchange two names, and a name removed
// only while it still designates the file meant, unchanged.
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/types.h>
#include <unistd.h>

#include "os/posix/descriptors.h"
#include "os/posix/posix_host.h"
#include "os/posix/retrying.h"

namespace charweld::os::posix {
namespace {

// As many links as the kernel follows in one name before it says ELOOP.
constexpr int most_links = 40;

}  // namespace

// O_EXCL with mode 0600: a new file, never through a link, open to its owner alone from its
// making. An access list its directory's default one gives it grants nothing under that mode
// (its mask is empty); it goes all the same, so that no later change of the permissions wakes
// it.
Result<Handle> PosixFiles::create_private(Handle at, const std::string& name)
{
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    auto created = retrying([&] { return system_.openat(at_of(at), name.c_str(), flags, 0600); });
    if (!created.ok())
        return {no_handle, created.error == EEXIST ? error::exists : created.error};
    int fd = created.value;
    // Another run on this machine that finds the name sees it in use.
    lock(fd);
    // Where it stays, the copy is made like the font before it is given the font's permissions.
    static_cast<void>(drop_inherited_access_list(fd));
    return {fd, 0};
}

// Nothing depends on the lock: a file system without locks, or another machine, sees the name
// taken all the same.
void PosixFiles::lock(Handle file)
{
    static_cast<void>(retrying([&] { return system_.flock(descriptor(file), LOCK_EX | LOCK_NB); }));
}

// Opened without waiting for the other end of a FIFO and never through a link, a shared lock
// asked without waiting, and closed at once: nothing is read or written.
Result<Lock> PosixFiles::test_lock(Handle at, const std::string& name)
{
    constexpr int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    auto opened = retrying([&] { return system_.openat(at_of(at), name.c_str(), flags, 0); });
    if (!opened.ok())
        return {{}, opened.error};
    auto locked = retrying([&] { return system_.flock(opened.value, LOCK_SH | LOCK_NB); });
    auto held = retrying([&] { return system_.fstat(opened.value); });
    static_cast<void>(system_.close(opened.value));
    if (!held.ok())
        return {{}, held.error};
    return {{!locked.ok() && locked.error == EWOULDBLOCK, info_of(held.value)}, 0};
}

Result<Handle> PosixFiles::duplicate(Handle file)
{
    return as_handle(retrying([&] { return system_.dup(descriptor(file)); }));
}

// A symbolic link is followed link by link, each from the directory it lies in, to the file it
// designates: the link stays, and that file is the one replaced, in its own directory.
Result<Entry> PosixFiles::entry_of(Handle at, const std::string& path)
{
    Entry found_entry;
    found_entry.directory = at;
    found_entry.name = path;
    for (int links = 0;; ++links) {
        auto directory = open_directory(found_entry.directory, directory_of(found_entry.name));
        if (found_entry.directory != at)
            static_cast<void>(system_.close(descriptor(found_entry.directory)));
        if (!directory.ok())
            return {{}, directory.error};
        found_entry.directory = directory.value;
        found_entry.name = last_component(found_entry.name);
        auto entry = retrying([&] {
            return system_.fstatat(
                descriptor(found_entry.directory), found_entry.name.c_str(), AT_SYMLINK_NOFOLLOW);
        });
        if (!entry.ok() || !S_ISLNK(entry.value.st_mode)) {
            found_entry.found = entry.ok();
            if (found_entry.found)
                found_entry.entry = info_of(entry.value);
            return {found_entry, 0};
        }
        auto target = links < most_links ? retrying([&] {
            return system_.readlinkat(descriptor(found_entry.directory), found_entry.name.c_str());
        })
                                         : Result<std::string>{{}, ELOOP};
        if (!target.ok()) {
            static_cast<void>(system_.close(descriptor(found_entry.directory)));
            return {{}, target.error};
        }
        found_entry.name = target.value;
    }
}

// renameat2 where the file system has it; else, for a rename that never replaces, a second
// link and the removal of the first; else, where there are no links either, a look for the
// name right before a plain rename. An exchange has no other way. POSIX renames by names alone:
// the directories held make them the ones meant.
Result<int> PosixFiles::renameat(
    Handle from_at, const std::string& from, Handle to_at, const std::string& to, Rename how, Handle)
{
    int old_at = at_of(from_at);
    int new_at = at_of(to_at);
    unsigned flags = how == Rename::exchange ? RENAME_EXCHANGE : RENAME_NOREPLACE;
    auto renamed =
        retrying([&] { return system_.renameat2(old_at, from.c_str(), new_at, to.c_str(), flags); });
    bool lacked =
        !renamed.ok() && (renamed.error == EINVAL || renamed.error == ENOSYS || renamed.error == EOPNOTSUPP);
    if (!lacked)
        return renamed;
    if (how == Rename::exchange)
        return failed(error::unsupported);
    renamed = retrying([&] { return system_.linkat(old_at, from.c_str(), new_at, to.c_str()); });
    if (renamed.ok()) {
        // The file has its new name, and the rename is done. The old name left as a second
        // link would make the next run in the directory refuse it (a temporary file with
        // bytes): it is taken away once more, and where it still stays, it is told.
        bool removed = retrying([&] { return system_.unlinkat(old_at, from.c_str()); }).ok() ||
            retrying([&] { return system_.unlinkat(old_at, from.c_str()); }).ok();
        renamed.value = removed ? 0 : old_name_left;
    } else if (renamed.error == EPERM || renamed.error == EOPNOTSUPP || renamed.error == ENOSYS) {
        auto existing = retrying([&] { return system_.fstatat(new_at, to.c_str(), AT_SYMLINK_NOFOLLOW); });
        renamed = existing.ok() ? failed(EEXIST)
            : existing.error != ENOENT
            ? failed(existing.error)
            : retrying([&] { return system_.renameat(old_at, from.c_str(), new_at, to.c_str()); });
    }
    return renamed;
}

// POSIX deletes by name alone: the name is looked at right before, as close to the deletion
// as the system allows, and afresh: a network or FUSE file system may answer from attributes
// it cached, and it may keep a file's numbers when another takes its name, so the size and the
// times must be as they were read too.
Result<int> PosixFiles::remove(Handle at, const std::string& name, const FileInfo& expected)
{
    auto named = entry_afresh(at_of(at), name);
    if (!named.ok())
        return {0, named.error};
    FileInfo now = info_of(named.value);
    if (now.id != expected.id || !unchanged_since(now, expected))
        return failed(error::not_expected);
    return retrying([&] { return system_.unlinkat(at_of(at), name.c_str()); });
}

// Where the file system makes its numbers up for each name (FUSE), a name the file was moved to
// by a link tells another number than its descriptor: there the size and the last write tell.
Result<int> PosixFiles::remove_open(Handle file, Handle at, const std::string& name)
{
    auto held = fstat(file);
    if (!held.ok())
        return {0, held.error};
    auto named = retrying([&] { return system_.fstatat(at_of(at), name.c_str(), AT_SYMLINK_NOFOLLOW); });
    if (!named.ok())
        return {0, named.error};
    FileInfo now = info_of(named.value);
    bool same = now.id == held.value.id ||
        (!held.value.index_is_identity && now.id.volume == held.value.id.volume &&
            now.kind == held.value.kind && now.size == held.value.size &&
            now.modified == held.value.modified);
    if (!same)
        return failed(error::not_expected);
    return retrying([&] { return system_.unlinkat(at_of(at), name.c_str()); });
}

Result<struct stat> PosixFiles::entry_afresh(int at, const std::string& name)
{
    auto fresh = retrying([&] { return system_.fstatat_afresh(at, name.c_str()); });
    if (fresh.ok() || fresh.error != ENOSYS)
        return fresh;
    return retrying([&] { return system_.fstatat(at, name.c_str(), AT_SYMLINK_NOFOLLOW); });
}

}  // namespace charweld::os::posix
