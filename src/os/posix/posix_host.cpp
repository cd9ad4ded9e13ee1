#include "os/posix/posix_host.h"

#include <cerrno>
#include <cstdint>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include "os/posix/descriptors.h"
#include "os/posix/errors.h"
#include "os/posix/retrying.h"
#include "os/until_break.h"

namespace charweld::os::posix {
namespace {

// No file of the run is passed to a program it starts, or becomes its controlling terminal.
constexpr int open_flags = O_CLOEXEC | O_NOCTTY;

int access_flags(Access access)
{
    return access == Access::write_only ? O_WRONLY : O_RDONLY;
}

Result<FileInfo> as_info(const Result<struct stat>& status)
{
    if (!status.ok())
        return {{}, status.error};
    return {info_of(status.value), 0};
}

// File systems that give each name a number of its own, or make numbers up as names are looked
// up: FUSE (unionfs-fuse, sshfs, rclone give a hard link's names two numbers), and SMB, whose
// clients make numbers up where the server gives none.
// Their magic numbers, which fit in 32 bits, however wide and signed f_type is.
constexpr std::uint32_t made_up_numbers[] = {
    0x65735546 /* FUSE */, 0x517B /* SMB */, 0xFF534D42 /* CIFS */, 0xFE534D42 /* SMB2 */};

// Whether a call on `fd` that a signal cut short may wait for ever: not on a regular file,
// whose calls are never cut short, but on anything else (a pipe, a FIFO, a terminal), and in
// an opening (no descriptor yet: -1), which waits only for the other end of a FIFO.
auto may_wait_on(System& system, int fd)
{
    return [&system, fd] {
        if (fd < 0)
            return true;
        auto status = retrying([&] { return system.fstat(fd); });
        return !status.ok() || !S_ISREG(status.value.st_mode);
    };
}

}  // namespace

// ---- files ----

// Linux says ENOENT for a missing file and for a missing directory on its path alike: where
// the directory the name lies in is not there either, or is no directory, a reading opening is
// told as ENOTDIR, so that only a file missing in a directory that exists is "not found". A
// writing opening is followed by a creation, which tells it.
Result<Handle> PosixFiles::open(Handle at, const std::string& path, Access access)
{
    int flags = access_flags(access) | open_flags;
    auto opened = until_break(
        EINTR, may_wait_on(system_, -1), [&] { return system_.openat(at_of(at), path.c_str(), flags, 0); });
    if (!opened.ok() && opened.error == ENOENT && access == Access::read_only) {
        auto directory = retrying([&] { return system_.fstatat(at_of(at), directory_of(path).c_str(), 0); });
        bool there = directory.ok() && S_ISDIR(directory.value.st_mode);
        if (!there && (directory.ok() || directory.error == ENOENT || directory.error == ENOTDIR))
            opened.error = ENOTDIR;
    }
    return as_handle(opened);
}

// For its names: a directory the run may search but not read is held all the same, where the
// system can (O_PATH), though its names cannot then be synced.
Result<Handle> PosixFiles::open_directory(Handle at, const std::string& path)
{
    auto opened = retrying(
        [&] { return system_.openat(at_of(at), path.c_str(), O_RDONLY | O_DIRECTORY | open_flags, 0); });
#ifdef O_PATH
    if (!opened.ok() && opened.error == EACCES)
        opened = retrying(
            [&] { return system_.openat(at_of(at), path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0); });
#endif
    return as_handle(opened);
}

// A file is made new and private: O_EXCL refuses a name taken since it was found missing, and
// a symbolic link that leads nowhere, which O_CREAT alone would follow to make a file wherever
// it points. Its access list, where a default list of its directory gave it one, goes before
// the first byte; the umask can only narrow 0600.
Result<Handle> PosixFiles::create(Handle at, const std::string& path)
{
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | open_flags;
    auto created = until_break(EINTR, may_wait_on(system_, -1),
        [&] { return system_.openat(at_of(at), path.c_str(), flags, 0600); });
    if (!created.ok())
        return {no_handle, created.error == EEXIST ? error::exists : created.error};
    // Kept, the access list would wake with the permissions the file is given at the end.
    auto removed = drop_inherited_access_list(created.value);
    if (!removed.ok()) {
        static_cast<void>(system_.close(created.value));
        return {no_handle, removed.error};
    }
    return {created.value, 0};
}

Result<std::size_t> PosixFiles::read(Handle file, char* into, std::size_t count)
{
    return until_break(EINTR, may_wait_on(system_, descriptor(file)),
        [&] { return system_.read(descriptor(file), into, count); });
}

Result<std::size_t> PosixFiles::write(Handle file, const char* bytes, std::size_t count)
{
    return until_break(EINTR, may_wait_on(system_, descriptor(file)),
        [&] { return system_.write(descriptor(file), bytes, count); });
}

Result<int> PosixFiles::truncate(Handle file)
{
    return retrying([&] { return system_.ftruncate(descriptor(file), 0); });
}

Result<int> PosixFiles::sync(Handle file)
{
    return retrying([&] { return system_.fsync(descriptor(file)); });
}

Result<int> PosixFiles::close(Handle file)
{
    tail_copy_.release(file);
    // EINTR leaves the descriptor closed all the same, so it is no failure.
    auto closed = system_.close(descriptor(file));
    if (!closed.ok() && closed.error == EINTR)
        return {0, 0};
    return closed;
}

Result<FileInfo> PosixFiles::fstat(Handle file)
{
    auto info = as_info(retrying([&] { return system_.fstat(descriptor(file)); }));
    if (!info.ok() || info.value.kind != FileKind::regular)
        return info;
    if (!device_numbers_told_ || numbered_device_ != info.value.id.volume) {
        // Where the system cannot tell the file system, its numbers are taken as the files' own.
        auto volume = retrying([&] { return system_.fstatfs(descriptor(file)); });
        numbers_made_up_ = false;
        for (std::uint32_t kind : made_up_numbers)
            numbers_made_up_ =
                numbers_made_up_ || (volume.ok() && static_cast<std::uint32_t>(volume.value.f_type) == kind);
        numbered_device_ = info.value.id.volume;
        device_numbers_told_ = true;
    }
    info.value.index_is_identity = !numbers_made_up_;
    return info;
}

Result<FileInfo> PosixFiles::fstatat(Handle at, const std::string& path, Look look)
{
    switch (look) {
    case Look::through_links:
        return as_info(retrying([&] { return system_.fstatat(at_of(at), path.c_str(), 0); }));
    case Look::entry:
        return as_info(
            retrying([&] { return system_.fstatat(at_of(at), path.c_str(), AT_SYMLINK_NOFOLLOW); }));
    case Look::entry_afresh:
        break;
    }
    return as_info(entry_afresh(at_of(at), path));
}

Result<FileInfo> PosixFiles::stat_output()
{
    return as_info(retrying([&] { return system_.fstat(output); }));
}

// A file's device and inode number tell it: another mount has other device numbers. Where the
// numbers are made up for each name, two names on one device are one file when its size and
// its times of last write and last change agree too: a false refusal costs less than a font.
bool PosixFiles::is_same_file(const FileInfo& a, const FileInfo& b) const
{
    if (a.id == b.id)
        return true;
    if (a.id.volume != b.id.volume || (a.index_is_identity && b.index_is_identity))
        return false;
    return a.kind == b.kind && a.size == b.size && a.modified == b.modified && a.changed == b.changed;
}

// ---- names ----

const NameRules& PosixFiles::name_rules() const
{
    static constexpr NameRules rules{.drive_letters = false, .separators = "/", .case_blind = false};
    return rules;
}

Result<std::string> PosixFiles::current_directory(char)
{
    return retrying([&] { return system_.getcwd(); });
}

// ---- errors ----

Failure PosixFiles::failure_for(int error, Operation operation) const
{
    return failure_for_errno(error, operation);
}

bool PosixFiles::is_missing(int error) const
{
    return error == ENOENT;
}

}  // namespace charweld::os::posix

namespace charweld::os {

Host this_host()
{
    static posix::PosixHost host(posix::real_system(), posix::real_terminals(), posix::Terminal::AtEnd::left);
    return host;
}

}  // namespace charweld::os
