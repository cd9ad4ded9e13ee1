#include "os/posix/posix_host.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "base/break_request.h"
#include "os/host_errors.h"
#include "os/posix/features.h"
#include "os/posix/retrying.h"
#if CHARWELD_HAVE_TMPFS_TEST
#include <linux/magic.h>
#endif
#if CHARWELD_HAVE_SYS_SYSMACROS_H
#include <sys/sysmacros.h>  // major and minor; <sys/types.h> has them on the BSDs and macOS
#endif

namespace charweld::os::posix {
namespace {

constexpr int input = STDIN_FILENO;
constexpr int output = STDOUT_FILENO;

// No file of the run is passed to a program it starts, or becomes its controlling terminal.
constexpr int open_flags = O_CLOEXEC | O_NOCTTY;

int access_flags(Access access)
{
    switch (access) {
    case Access::read_write:
        return O_RDWR;
    case Access::write_only:
        return O_WRONLY;
    case Access::read_only:
        break;
    }
    return O_RDONLY;
}

// A plain file is never reached through a link, and a FIFO planted under its name must not
// make the opening wait for a reader.
int reach_flags(Reach reach)
{
    return reach == Reach::plain_file ? O_NOFOLLOW | O_NONBLOCK : 0;
}

int descriptor(Handle file)
{
    return static_cast<int>(file);
}

Result<Handle> as_handle(Result<int> opened, Reach reach)
{
    if (opened.ok())
        return {opened.value, 0};
    // ELOOP: the name is a symbolic link; ENXIO: a FIFO or a socket with nobody at its end.
    if (reach == Reach::plain_file && (opened.error == ELOOP || opened.error == ENXIO))
        return {no_handle, error::not_plain_file};
    return {no_handle, opened.error};
}

// The kernel cannot copy (copy_file_range) or splice between these two files; both offsets
// are where they were.
bool kernel_copy_unsupported(int error)
{
    return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EPERM;
}

// The tail moves through a pipe of this capacity. Measured between two files on ext4 and on
// tmpfs, with the tail 92 bytes out of step: splicing in and out of a 1 MiB pipe beats both
// copy_file_range (which then copies page by page through a pipe of its own) and reads and
// writes through a 1 MiB buffer; a bigger pipe needs privileges or pipe-max-size raised.
constexpr int wanted_pipe_size = 1 << 20;

FileInfo info_of(const struct stat& status)
{
    FileInfo info;
    info.kind = S_ISREG(status.st_mode)                      ? FileKind::regular
        : S_ISDIR(status.st_mode)                            ? FileKind::directory
        : S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode) ? FileKind::device
                                                             : FileKind::other;
    info.id = {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
    info.size = status.st_size;
    info.links = status.st_nlink;
    info.owner = status.st_uid;
    info.group = status.st_gid;
    info.permissions = status.st_mode & 07777;
    info.modified = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    return info;
}

Result<FileInfo> as_info(const Result<struct stat>& status)
{
    if (!status.ok())
        return {{}, status.error};
    return {info_of(status.value), 0};
}

// Writes all of `bytes` to `fd`, retrying interrupted and partial writes; after a refusal the
// rest is dropped.
Result<std::size_t> write_all(System& system, int fd, std::string_view bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto written = retrying([&] { return system.write(fd, bytes.data() + done, bytes.size() - done); });
        if (!written.ok())
            return {done, written.error};
        if (written.value == 0)
            break;
        done += written.value;
    }
    return {done, 0};
}

// How often a pending break knocks on a call that waits: the signal that brings a break
// interrupts the call it meets, but a call entered just after it would wait on unknocked.
constexpr long knock_interval_ns = 10'000'000;

// The knocking timer, made at the take-over, so that the handler has only to arm it. The
// handler arms it only while `knocking_allowed` is set: not any more once the run waits for
// the prompt's key, which nothing needs to knock on.
// Without POSIX timers (macOS) the process's interval timer knocks instead.
#if CHARWELD_HAVE_TIMER
timer_t knock_timer{};
bool knock_timer_made = false;  // one for the process, whatever hosts come and go
#else
constexpr bool knock_timer_made = true;  // the interval timer is always there
#endif
volatile std::sig_atomic_t knocking_allowed = 0;
// Set by SIGCONT: the process was stopped, and whoever had the terminal meanwhile set its modes.
volatile std::sig_atomic_t resumed = 0;

void arm_knock_timer(long interval_ns)
{
    struct itimerspec knocking { };
    knocking.it_interval.tv_nsec = interval_ns;
    knocking.it_value.tv_nsec = interval_ns;
#if CHARWELD_HAVE_TIMER
    timer_settime(knock_timer, 0, &knocking, nullptr);
#else
    // The process's real-time interval timer, which sends the same SIGALRM.
    struct itimerval interval { };
    interval.it_interval.tv_usec = static_cast<suseconds_t>(knocking.it_interval.tv_nsec / 1000);
    interval.it_value.tv_usec = static_cast<suseconds_t>(knocking.it_value.tv_nsec / 1000);
    setitimer(ITIMER_REAL, &interval, nullptr);
#endif
}

// Records the break, and starts the knocking: only calls that are safe in a signal handler.
extern "C" void on_break_signal(int signal)
{
    int saved_errno = errno;
    request_break(signal == SIGINT ? BreakRequest::interrupt : BreakRequest::termination);
    if (knocking_allowed)
        arm_knock_timer(knock_interval_ns);
    errno = saved_errno;
}

// Only interrupts whatever call waits.
extern "C" void on_knock(int)
{
}

extern "C" void on_continue(int)
{
    resumed = 1;
}

// Stops the knocking for good; a break signal that comes later does not start it again.
void stop_knocking()
{
    if (!knocking_allowed)
        return;
    knocking_allowed = 0;
    arm_knock_timer(0);
}

// Puts `handler` (or SIG_IGN) in place for `signal`, the old disposition into `previous`.
void install(int signal, void (*handler)(int), struct sigaction* previous)
{
    struct sigaction action { };
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a blocked wait for a key must see SIGTERM. Every other call retries EINTR.
    action.sa_flags = 0;
    action.sa_handler = handler;
    sigaction(signal, &action, previous);
}

// The handler for `signal`, unless whoever started us had it ignored (nohup, a background job):
// then it stays ignored. The disposition is asked first, so that no signal meets the handler
// in between. The old disposition goes to `previous`.
void take_unless_ignored(int signal, void (*handler)(int), struct sigaction& previous)
{
    sigaction(signal, nullptr, &previous);
    if (previous.sa_handler != SIG_IGN)
        install(signal, handler, nullptr);
}

}  // namespace

// ---- files ----

template <typename Call> auto PosixHost::until_break(int fd, Call call)
{
    for (;;) {
        auto result = call();
        if (result.ok() || result.error != EINTR)
            return result;
        if (!any_break_requested())
            continue;
        // An opening (no fd yet) waits only for the other end of a FIFO.
        if (fd >= 0) {
            auto status = retrying([&] { return system_.fstat(fd); });
            if (status.ok() && S_ISREG(status.value.st_mode))
                continue;
        }
        return decltype(result){{}, error::cut_short};
    }
}

Result<Handle> PosixHost::open(const std::string& path, Access access, Reach reach)
{
    int flags = access_flags(access) | open_flags | reach_flags(reach);
    return as_handle(until_break(-1, [&] { return system_.open(path.c_str(), flags, 0); }), reach);
}

Result<Handle> PosixHost::create(const std::string& path, Reach reach)
{
    int flags = O_WRONLY | O_CREAT | open_flags | reach_flags(reach);
    return as_handle(until_break(-1, [&] { return system_.open(path.c_str(), flags, 0666); }), reach);
}

Result<std::size_t> PosixHost::read(Handle file, char* into, std::size_t count)
{
    return until_break(descriptor(file), [&] { return system_.read(descriptor(file), into, count); });
}

Result<std::size_t> PosixHost::write(Handle file, const char* bytes, std::size_t count)
{
    return until_break(descriptor(file), [&] { return system_.write(descriptor(file), bytes, count); });
}

Result<int> PosixHost::cut(Handle file)
{
    return retrying([&] { return system_.ftruncate(descriptor(file), 0); });
}

// One block per call, at most the pipe's capacity through the pipe, so that the caller sees a
// break between two blocks. A way that is refused, at the first block or part way, hands the
// same bytes to the next way, so that every byte still arrives once and in order.
Result<std::size_t> PosixHost::copy(Handle from, Handle to, std::size_t count)
{
    if (tail_.from != descriptor(from) || tail_.to != descriptor(to)) {
        end_tail_copy();
        tail_.from = descriptor(from);
        tail_.to = descriptor(to);
    }
    if (tail_.way == Way::undecided)
        tail_.way = open_pipe();
    for (;;) {
        Result<std::size_t> copied;
        switch (tail_.way) {
        case Way::undecided:
        case Way::none:
            return {0, error::unsupported};
        case Way::splice:
            // Nothing to learn from an empty splice: the first block tells.
            if (count == 0)
                return {0, 0};
            copied = splice_block(count);
            break;
        case Way::kernel_copy:
            copied = kernel_copy_block(count);
            break;
        }
        if (copied.ok() || copied.error != error::unsupported)
            return copied;
    }
}

PosixHost::Way PosixHost::open_pipe()
{
    auto pipe = retrying([&] { return system_.pipe(); });
    if (!pipe.ok())
        return Way::kernel_copy;
    tail_.pipe = pipe.value;
    auto size = retrying([&] { return system_.set_pipe_size(tail_.pipe[1], wanted_pipe_size); });
    if (!size.ok() || size.value <= 0) {
        // Measured on ext4: through a pipe of the default 64 KiB the tail moves no faster than
        // with copy_file_range, for many more calls. The files stay: the kernel copy takes them.
        end_pipe();
        return Way::kernel_copy;
    }
    tail_.pipe_size = static_cast<std::size_t>(size.value);
    return Way::splice;
}

// Into the pipe, then all of it out to the destination. Where the destination refuses the
// splice, the bytes in the pipe are given back to the source by moving its offset back, and
// the pipe, with them in it, is closed.
Result<std::size_t> PosixHost::splice_block(std::size_t count)
{
    int pipe_out = tail_.pipe[0];
    int pipe_in = tail_.pipe[1];
    auto in = retrying([&] { return system_.splice(tail_.from, pipe_in, std::min(count, tail_.pipe_size)); });
    if (!in.ok() && kernel_copy_unsupported(in.error)) {
        end_pipe();
        tail_.way = Way::kernel_copy;
        return {0, error::unsupported};
    }
    if (!in.ok() || in.value == 0)
        return in;
    std::size_t left = in.value;
    while (left > 0) {
        auto out = retrying([&] { return system_.splice(pipe_out, tail_.to, left); });
        if (!out.ok() && kernel_copy_unsupported(out.error)) {
            auto back =
                retrying([&] { return system_.lseek(tail_.from, -static_cast<off_t>(left), SEEK_CUR); });
            end_pipe();
            if (!back.ok())
                return {0, back.error};
            tail_.way = Way::kernel_copy;
            std::size_t done = in.value - left;
            return done > 0 ? Result<std::size_t>{done, 0} : Result<std::size_t>{0, error::unsupported};
        }
        if (!out.ok())
            return out;
        // A regular file that takes nothing is full.
        if (out.value == 0)
            return {0, ENOSPC};
        left -= out.value;
    }
    return in;
}

Result<std::size_t> PosixHost::kernel_copy_block(std::size_t count)
{
    auto copied = retrying([&] { return system_.copy_file_range(tail_.from, tail_.to, count); });
    if (!copied.ok() && kernel_copy_unsupported(copied.error)) {
        tail_.way = Way::none;
        return {0, error::unsupported};
    }
    return copied;
}

void PosixHost::end_pipe()
{
    for (int& end : tail_.pipe) {
        // Nothing owed is lost with the pipe: what it held was written out or given back to
        // the source, or the run is ending with a failure.
        if (end >= 0)
            static_cast<void>(system_.close(end));
        end = -1;
    }
}

void PosixHost::end_tail_copy()
{
    end_pipe();
    tail_ = {};
}

// Room set aside by fallocate with FALLOC_FL_KEEP_SIZE. Measured: on ext4 the tail then moves
// faster (each block no longer allocated as the writes reach it); on tmpfs, where nothing is
// allocated on a disk, it only costs time.
Result<int> PosixHost::reserve(Handle file, std::int64_t size)
{
    int fd = descriptor(file);
    auto volume = retrying([&] { return system_.fstatfs(fd); });
    if (!volume.ok() || volume.value.f_type == TMPFS_MAGIC || size <= 0)
        return {0, error::unsupported};
    // The room grows a window at a time: only what lies past the room already set aside.
    std::int64_t start = fd == reserved_fd_ ? std::min(reserved_size_, size) : 0;
    if (start == size)
        return {0, 0};
    auto reserved = retrying([&] { return system_.fallocate(fd, FALLOC_FL_KEEP_SIZE, start, size - start); });
    if (!reserved.ok() && kernel_copy_unsupported(reserved.error))
        return {0, error::unsupported};
    // Even a refusal for want of space may leave some of the room set aside.
    reserved_fd_ = fd;
    reserved_size_ = size;
    return reserved;
}

// On ext4 blocks set aside past the end stay with the file after its closing, and a hole
// punched past the end keeps them too; only a truncation frees them, even one to the size the
// file already has (measured).
void PosixHost::give_back_room(int fd)
{
    auto end = retrying([&] { return system_.lseek(fd, 0, SEEK_END); });
    if (!end.ok() || end.value >= reserved_size_)
        return;
    // Best effort: the content is whole either way, and the closing reports what it must.
    static_cast<void>(retrying([&] { return system_.ftruncate(fd, end.value); }));
}

Result<int> PosixHost::sync(Handle file)
{
    return retrying([&] { return system_.fsync(descriptor(file)); });
}

Result<int> PosixHost::close(Handle file)
{
    if (descriptor(file) == reserved_fd_) {
        reserved_fd_ = -1;
        give_back_room(descriptor(file));
    }
    if (descriptor(file) == tail_.from || descriptor(file) == tail_.to)
        end_tail_copy();
    // EINTR leaves the descriptor closed all the same, so it is no failure.
    auto closed = system_.close(descriptor(file));
    if (!closed.ok() && closed.error == EINTR)
        return {0, 0};
    return closed;
}

Result<FileInfo> PosixHost::examine(Handle file)
{
    return as_info(retrying([&] { return system_.fstat(descriptor(file)); }));
}

Result<FileInfo> PosixHost::examine_name(const std::string& path)
{
    return as_info(retrying([&] { return system_.stat(path.c_str()); }));
}

Result<FileInfo> PosixHost::examine_output()
{
    return as_info(retrying([&] { return system_.fstat(output); }));
}

// A file's device and inode number tell it: another mount has other device numbers.
bool PosixHost::is_same_file(const FileInfo& a, const FileInfo& b) const
{
    return a.id == b.id;
}

bool PosixHost::belongs_to_user(const FileInfo& info)
{
    return info.owner == system_.geteuid();
}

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

// ---- names ----

const NameRules& PosixHost::name_rules() const
{
    static constexpr NameRules rules{.drive_letters = false, .separators = "/", .case_blind = false};
    return rules;
}

Result<std::string> PosixHost::current_directory(char)
{
    return retrying([&] { return system_.getcwd(); });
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

// ---- errors ----

Failure PosixHost::failure_for(int error, Operation operation) const
{
    return failure_for_errno(error, operation);
}

bool PosixHost::is_missing(int error) const
{
    return error == ENOENT;
}

bool PosixHost::is_access_refusal(int error) const
{
    return error == EACCES || error == EPERM || error == EROFS || error == ETXTBSY || error == EBUSY;
}

// ---- the command line, the console and the break key ----

// The arguments arrive already split: the line is made by joining them with single blanks.
CommandLine PosixHost::command_line(int argc, const char* const* argv)
{
    CommandLine line;
    for (int index = 1; index < argc; ++index) {
        line.arguments.emplace_back(argv[index]);
        if (index > 1) {
            line.text += ' ';
            line.origin.push_back(index);
        }
        for (const char* byte = argv[index]; *byte != '\0'; ++byte) {
            line.text += *byte;
            line.origin.push_back(index);
        }
    }
    return line;
}

ConsoleInfo PosixHost::probe_console()
{
    bool terminal[3] = {};
    for (int fd = 0; fd <= 2; ++fd) {
        auto tested = system_.isatty(fd);
        // Takes the lowest free number: fd. Where there is no null device (an empty /dev), the
        // root directory holds the number: it takes no byte, and no file of the run can take
        // the number and receive console text or a report.
        if (tested.error == EBADF) {
            auto held = retrying([&] { return system_.open("/dev/null", O_RDWR | O_CLOEXEC, 0); });
            if (!held.ok())
                static_cast<void>(
                    retrying([&] { return system_.open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); }));
        }
        terminal[fd] = tested.ok() && tested.value;
    }
    stdin_is_terminal_ = terminal[input];
    stdout_is_terminal_ = terminal[output];
    ConsoleInfo info{stdout_is_terminal_, 0};
    for (int fd : {STDOUT_FILENO, STDERR_FILENO, STDIN_FILENO}) {
        if (!terminal[fd])
            continue;
        auto size = system_.window_size(fd);
        if (size.ok())
            info.line_width = size.value.ws_col;
        break;
    }
    return info;
}

// A terminal whose type is dumb or not told (a shell inside an editor, some consoles of an
// IDE) shows an escape sequence as garbage: there the clear sends nothing.
void PosixHost::clear_screen()
{
    const char* type = std::getenv("TERM");
    bool dumb = type == nullptr || *type == '\0' || std::string_view(type) == "dumb";
    if (stdout_is_terminal_ && !dumb)
        clear_pending_ = true;
}

// A terminal tells its cursor only through a question and an answer in the keyboard's stream:
// the run counts the columns itself.
std::optional<unsigned> PosixHost::output_column()
{
    return std::nullopt;
}

std::optional<unsigned> PosixHost::columns_of(std::string_view)
{
    return std::nullopt;
}

Result<std::size_t> PosixHost::write_output(std::string_view bytes)
{
    static constexpr std::string_view clear = "\x1b[H\x1b[2J";
    std::array<char, 256> joined{};
    if (clear_pending_ && bytes.size() <= joined.size() - clear.size()) {
        // The clear goes out with the first line, in one write; allocating nothing.
        clear_pending_ = false;
        auto end = std::copy(clear.begin(), clear.end(), joined.begin());
        end = std::copy(bytes.begin(), bytes.end(), end);
        auto written = write_output({joined.data(), static_cast<std::size_t>(end - joined.begin())});
        return {written.value - std::min(written.value, clear.size()), written.error};
    }
    if (clear_pending_) {
        clear_pending_ = false;
        static_cast<void>(write_output(clear));  // nothing to do if the terminal refuses it
    }
    return write_all(system_, output, bytes);
}

Result<std::size_t> PosixHost::write_error_output(std::string_view bytes)
{
    return write_all(system_, STDERR_FILENO, bytes);
}

void PosixHost::discard_type_ahead()
{
    // From a background job, touching the terminal would stop the process (SIGTTOU).
    if (keyboard_at_hand())
        static_cast<void>(system_.discard_input(input));  // keys left waiting harm nothing
}

bool PosixHost::keyboard_at_hand()
{
    // A background job has nobody at the keyboard, and reading would stop it.
    return stdin_is_terminal_ && system_.in_foreground(input);
}

void PosixHost::wait_for_key(void (*pause)())
{
    // The run waits on no file any more: nothing to knock on, and the wait must sleep.
    stop_knocking();
    auto saved = system_.get_terminal(input);
    if (!saved.ok())
        return;
    struct termios quiet = saved.value;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
    quiet.c_cc[VMIN] = 1;
    quiet.c_cc[VTIME] = 0;
    resumed = 0;
    struct sigaction previous_continue { };
    take_unless_ignored(SIGCONT, on_continue, previous_continue);
    if (system_.set_terminal(input, quiet).ok()) {
        pause();
        static_cast<void>(system_.discard_input(input));  // keys left waiting would end the wait early
        read_one_key(quiet);
        // Where the terminal refuses its old settings back there is nothing left to try.
        static_cast<void>(retrying([&] { return system_.set_terminal(input, saved.value); }));
    }
    sigaction(SIGCONT, &previous_continue, nullptr);
}

// Waits for one key, then swallows the rest of its bytes, so that the escape sequence of an
// arrow or function key does not reach the shell. The wait sleeps until a key or a signal: a
// termination request ends it, and after a stop the prompt's terminal mode is set again. The
// signals are let in only inside the wait, so that none comes between its test and the wait.
void PosixHost::read_one_key(const struct termios& quiet)
{
    sigset_t watched, during;
    sigemptyset(&watched);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGALRM, SIGCONT})
        sigaddset(&watched, signal);
    pthread_sigmask(SIG_BLOCK, &watched, &during);
    char key[64];
    for (;;) {
        if (termination_requested())
            break;
        // From a background job, touching the terminal would stop the process again (SIGTTOU).
        if (resumed && system_.in_foreground(input)) {
            resumed = 0;
            static_cast<void>(retrying([&] { return system_.set_terminal(input, quiet); }));
        }
        auto ready = system_.wait_input(input, -1, during);
        if (!ready.ok() && ready.error != EINTR)
            break;
        if (!ready.ok() || ready.value == 0)
            continue;
        auto got = system_.read(input, key, 1);
        if (!got.ok() && got.error == EINTR)
            continue;
        break;
    }
    pthread_sigmask(SIG_SETMASK, &during, nullptr);
    if (termination_requested())
        return;
    for (;;) {
        auto ready = system_.wait_input(input, 30, during);
        if (!ready.ok() || ready.value == 0)
            return;
        auto got = system_.read(input, key, sizeof key);
        if (!got.ok() || got.value == 0)
            return;
    }
}

// SIGINT is the break key; SIGTERM and SIGHUP end the run the same way, without the prompt.
// SIGPIPE and SIGXFSZ are ignored: output that cannot be written is dropped, and a file-size
// limit then shows as a failed write.
void PosixHost::take_over_breaks()
{
    reset_break_requests();
#if CHARWELD_HAVE_TIMER
    if (!knock_timer_made) {
        struct sigevent knock { };
        knock.sigev_notify = SIGEV_SIGNAL;
        knock.sigev_signo = SIGALRM;
        knock_timer_made = timer_create(CLOCK_MONOTONIC, &knock, &knock_timer) == 0;
    }
#endif
    knocking_allowed = knock_timer_made ? 1 : 0;
    for (std::size_t i = 0; i < std::size(watched_signals); ++i) {
        int signal = watched_signals[i];
        if (signal == SIGPIPE || signal == SIGXFSZ)
            install(signal, SIG_IGN, &previous_[i]);
        else if (signal == SIGALRM)
            install(signal, on_knock, &previous_[i]);  // the knocks must interrupt, whatever was there
        else
            take_unless_ignored(signal, on_break_signal, previous_[i]);
    }
    breaks_taken_ = true;
}

void PosixHost::give_back_breaks()
{
    if (!breaks_taken_ || at_end_ == AtEnd::left)
        return;
    stop_knocking();
    for (std::size_t i = 0; i < std::size(watched_signals); ++i)
        sigaction(watched_signals[i], &previous_[i], nullptr);
    breaks_taken_ = false;
}

}  // namespace charweld::os::posix

namespace charweld::os {

Host& this_host()
{
#ifdef __GLIBC__
    // The heap is never given back before the exit, which frees it anyway.
    static const bool tuned = mallopt(M_TRIM_THRESHOLD, 1 << 30) == 1;
    static_cast<void>(tuned);
#endif
    static posix::PosixHost host(posix::real_system(), posix::PosixHost::AtEnd::left);
    return host;
}

}  // namespace charweld::os
