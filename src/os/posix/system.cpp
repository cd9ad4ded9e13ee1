/*
 * Turns C library calls into values that carry either a result or the errno of the failure, so no
 * caller has to read errno itself. Calls that only some systems have go through the wrappers in
 * `extra`, picked at build time, and the two classes then treat them like any other call. The
 * result passes through status(), count() or sized(), according to its type, or is put into a
 * Result by the method itself. An interrupted call comes out as EINTR and is repeated, if at all,
 * by the host above. Neither class has a field: the only state is the kernel's, behind the
 * descriptors passed in.
 */
#include "os/posix/system.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/posix/features.h"
#if CHARWELD_HAVE_SYS_SYSMACROS_H
#include <sys/sysmacros.h>  // makedev; <sys/types.h> has it on the BSDs and macOS
#endif
#if CHARWELD_HAVE_XATTR
#include <sys/xattr.h>
#endif
#if CHARWELD_HAVE_PPOLL
#include <poll.h>
#else
#include <sys/select.h>
#endif

namespace charweld::os::posix {
namespace {

// The Linux extras, where the build found them (os/posix/features.h). Where it did not, each
// fails with ENOSYS, as a kernel without it would, and the host takes the next way.
namespace extra {

// Gives -1 and errno, just as a C library call fails, so the callers need no branch of their own
// for a missing extra. Where the build found every extra nothing calls it, hence the attribute.
[[maybe_unused]] int unsupported()
{
    errno = ENOSYS;
    return -1;
}

#if CHARWELD_HAVE_COPY_FILE_RANGE
ssize_t copy_file_range(int from, int to, std::size_t size)
{
    // Null offsets make the kernel use and advance both descriptors' own positions, so a later
    // read or write goes on where the copy stopped. The count may be short of `size`.
    return ::copy_file_range(from, nullptr, to, nullptr, size, 0);
}
#else
ssize_t copy_file_range(int, int, std::size_t)
{
    return unsupported();
}
#endif

#if CHARWELD_HAVE_PIPE_SPLICE
int pipe(int* ends)
{
    return ::pipe2(ends, O_CLOEXEC);
}
int set_pipe_size(int fd, int size)
{
    // The kernel may round the size up: with pages of 4096 bytes, a request for 100000 gives
    // 131072. The value returned is the capacity to reckon with, not the one asked for.
    return ::fcntl(fd, F_SETPIPE_SZ, size);
}
ssize_t splice(int from, int to, std::size_t size)
{
    // One of the two descriptors must be a pipe, or the kernel says EINVAL. With no flags the call
    // may wait on the pipe.
    return ::splice(from, nullptr, to, nullptr, size, 0);
}
#else
int pipe(int*)
{
    return unsupported();
}
int set_pipe_size(int, int)
{
    return unsupported();
}
ssize_t splice(int, int, std::size_t)
{
    return unsupported();
}
#endif

#if CHARWELD_HAVE_FALLOCATE
int fallocate(int fd, int mode, off_t offset, off_t length)
{
    return ::fallocate(fd, mode, offset, length);
}
#else
int fallocate(int, int, off_t, off_t)
{
    return unsupported();
}
#endif

// Only the tests of a tmpfs and of a file system whose file numbers are made up ask about it.
#if CHARWELD_HAVE_TMPFS_TEST
int fstatfs(int fd, struct statfs* volume)
{
    return ::fstatfs(fd, volume);
}
#else
int fstatfs(int, struct statfs*)
{
    return unsupported();
}
#endif

#if CHARWELD_HAVE_RENAMEAT2
int renameat2(int from_at, const char* from, int to_at, const char* to, unsigned flags)
{
    return ::renameat2(from_at, from, to_at, to, flags);
}
#else
int renameat2(int, const char*, int, const char*, unsigned)
{
    return unsupported();
}
#endif

#if CHARWELD_HAVE_STATX
int fstatat_afresh(int at, const char* path, struct stat& status)
{
    struct statx fresh { };
    if (::statx(at, path, AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &fresh) < 0)
        return -1;
    // Fields that are not copied below, such as st_blocks and st_atim, stay zero; code that comes
    // to need one has to copy it here as well.
    status = {};
    // statx tells the device in two halves. They are joined into the form fstat and fstatat give,
    // since the removal of a name compares a file looked up here with what was read of it earlier.
    status.st_dev = makedev(fresh.stx_dev_major, fresh.stx_dev_minor);
    status.st_ino = fresh.stx_ino;
    status.st_mode = fresh.stx_mode;
    status.st_nlink = fresh.stx_nlink;
    status.st_uid = fresh.stx_uid;
    status.st_gid = fresh.stx_gid;
    status.st_size = static_cast<off_t>(fresh.stx_size);
    status.st_mtim = {
        static_cast<time_t>(fresh.stx_mtime.tv_sec), static_cast<long>(fresh.stx_mtime.tv_nsec)};
    status.st_ctim = {
        static_cast<time_t>(fresh.stx_ctime.tv_sec), static_cast<long>(fresh.stx_ctime.tv_nsec)};
    return 0;
}
#else
int fstatat_afresh(int, const char*, struct stat&)
{
    return unsupported();
}
#endif

}  // namespace extra

// Reads errno as soon as the call in its argument has returned; nothing may come between the two.
// A result of zero or more is kept, as it may be a descriptor, a capacity or a number of ready
// descriptors. A failure has the value 0, which is also a valid descriptor, so the error must be
// looked at first.
Result<int> status(int result)
{
    return result < 0 ? failed(errno) : Result<int>{result, 0};
}

// The same for calls that count bytes. Zero is a success: a read that gives 0 has met the end of
// the file, and -1 with EINTR becomes {0, EINTR}.
Result<std::size_t> count(ssize_t result)
{
    if (result < 0)
        return {0, errno};
    return {static_cast<std::size_t>(result), 0};
}

// A call that fills a buffer of the size it tells when asked with none; asked again when the
// value grew in between.
template <typename Call> Result<std::string> sized(Call call)
{
    for (;;) {
        ssize_t wanted = call(nullptr, 0);
        if (wanted < 0)
            return {{}, errno};
        // An empty value must end here: a second call with size 0 would be taken as another
        // question for the size, and its answer for a number of bytes filled in.
        if (wanted == 0)
            return {{}, 0};
        std::string value(static_cast<std::size_t>(wanted), '\0');
        ssize_t got = call(value.data(), value.size());
        if (got >= 0) {
            // The value may have shrunk since its size was told: told 9 and given 5, the string is
            // cut to 5, without the zero bytes behind.
            value.resize(static_cast<std::size_t>(got));
            return {value, 0};
        }
        // Told 5, but 9 bytes long by the second call: the buffer is too small, the call says
        // ERANGE, and the loop asks for the size again. Any other error ends it.
        if (errno != ERANGE)
            return {{}, errno};
    }
}

// The `::` before each call is needed: the methods bear the names of the C functions, and a plain
// name would find the method instead. Methods that fill a structure set `error` only on failure
// and otherwise leave it as a new Result has it.
class RealSystem final : public System {
public:
    Result<int> openat(int at, const char* path, int flags, mode_t mode) override
    {
        return status(::openat(at, path, flags, mode));
    }
    Result<std::size_t> read(int fd, void* buffer, std::size_t size) override
    {
        return count(::read(fd, buffer, size));
    }
    Result<std::size_t> write(int fd, const void* buffer, std::size_t size) override
    {
        return count(::write(fd, buffer, size));
    }
    Result<int> ftruncate(int fd, off_t length) override { return status(::ftruncate(fd, length)); }
    Result<std::size_t> copy_file_range(int from, int to, std::size_t size) override
    {
        return count(extra::copy_file_range(from, to, size));
    }
    Result<std::array<int, 2>> pipe() override
    {
        Result<std::array<int, 2>> result;
        if (extra::pipe(result.value.data()) < 0)
            result.error = errno;
        return result;
    }
    Result<int> set_pipe_size(int fd, int size) override { return status(extra::set_pipe_size(fd, size)); }
    Result<std::size_t> splice(int from, int to, std::size_t size) override
    {
        return count(extra::splice(from, to, size));
    }
    Result<int> fallocate(int fd, int mode, off_t offset, off_t length) override
    {
        return status(extra::fallocate(fd, mode, offset, length));
    }
    Result<struct statfs> fstatfs(int fd) override
    {
        Result<struct statfs> result;
        if (extra::fstatfs(fd, &result.value) < 0)
            result.error = errno;
        return result;
    }
    Result<off_t> lseek(int fd, off_t offset, int whence) override
    {
        // Not passed through status(), whose int cannot hold a large offset, such as 3000000000.
        off_t result = ::lseek(fd, offset, whence);
        if (result < 0)
            return {0, errno};
        return {result, 0};
    }
    Result<std::string> readlinkat(int at, const char* path) override
    {
        char buffer[PATH_MAX];
        ssize_t length = ::readlinkat(at, path, buffer, sizeof buffer);
        if (length < 0)
            return {{}, errno};
        // readlinkat cuts a long target without an error and adds no zero byte. A full buffer may
        // therefore hold only part of a name, and is refused: with a PATH_MAX of 4096, a target of
        // 4095 bytes is taken and one of 4096 is not.
        if (static_cast<std::size_t>(length) == sizeof buffer)
            return {{}, ENAMETOOLONG};
        return {std::string(buffer, static_cast<std::size_t>(length)), 0};
    }
#if CHARWELD_HAVE_XATTR
    Result<std::string> list_attributes(int fd) override
    {
        return sized([&](char* into, std::size_t size) { return ::flistxattr(fd, into, size); });
    }
    Result<std::string> get_attribute(int fd, const char* name) override
    {
        return sized([&](char* into, std::size_t size) { return ::fgetxattr(fd, name, into, size); });
    }
    Result<int> set_attribute(int fd, const char* name, const std::string& value) override
    {
        // Flags of 0 create the attribute or replace it. The length goes along, so a value may
        // hold zero bytes.
        return status(::fsetxattr(fd, name, value.data(), value.size(), 0));
    }
    Result<int> remove_attribute(int fd, const char* name) override
    {
        return status(::fremovexattr(fd, name));
    }
#else
    // Without Linux's attribute calls the run can copy none: the calls are not there.
    Result<std::string> list_attributes(int) override
    {
        return {{}, ENOSYS};
    }
    Result<std::string> get_attribute(int, const char*) override
    {
        return {{}, ENOSYS};
    }
    Result<int> set_attribute(int, const char*, const std::string&) override
    {
        return failed(ENOSYS);
    }
    Result<int> remove_attribute(int, const char*) override
    {
        return failed(ENOSYS);
    }
#endif
    Result<int> fsync(int fd) override
    {
        return status(::fsync(fd));
    }
    Result<int> close(int fd) override
    {
        // Linux frees the descriptor even when close reports EINTR. A repeat could then close a
        // file that was given the same number in the meantime, so this call does not belong in
        // retrying().
        return status(::close(fd));
    }
    Result<struct stat> fstat(int fd) override
    {
        Result<struct stat> result;
        if (::fstat(fd, &result.value) < 0)
            result.error = errno;
        return result;
    }
    Result<struct stat> fstatat(int at, const char* path, int flags) override
    {
        Result<struct stat> result;
        if (::fstatat(at, path, &result.value, flags) < 0)
            result.error = errno;
        return result;
    }
    Result<struct stat> fstatat_afresh(int at, const char* path) override
    {
        Result<struct stat> result;
        if (extra::fstatat_afresh(at, path, result.value) < 0)
            result.error = errno;
        return result;
    }
    Result<int> fchmod(int fd, mode_t mode) override
    {
        return status(::fchmod(fd, mode));
    }
    Result<int> fchown(int fd, uid_t owner, gid_t group) override
    {
        return status(::fchown(fd, owner, group));
    }
    mode_t umask(mode_t mask) override
    {
        return ::umask(mask);
    }
    Result<int> dup(int fd) override
    {
        // Takes the lowest free number from 3 up, so the copy never lands on standard input,
        // output or error, even where one of them is closed. Close-on-exec is set in the same
        // step. The copy shares its file offset and its flock lock with the original.
        return status(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    }
    Result<int> flock(int fd, int operation) override
    {
        return status(::flock(fd, operation));
    }
    Result<std::string> getcwd() override
    {
        char buffer[PATH_MAX];
        // A path that does not fit the buffer comes back as ERANGE, not cut short.
        if (::getcwd(buffer, sizeof buffer) == nullptr)
            return {{}, errno};
        return {buffer, 0};
    }

    Result<int> unlinkat(int at, const char* path) override
    {
        return status(::unlinkat(at, path, 0));
    }
    Result<int> renameat2(int from_at, const char* from, int to_at, const char* to, unsigned flags) override
    {
        return status(extra::renameat2(from_at, from, to_at, to, flags));
    }
    Result<int> linkat(int from_at, const char* from, int to_at, const char* to) override
    {
        // With flags of 0 a symbolic link is itself given the second name, not the file it leads
        // to, as a rename would do.
        return status(::linkat(from_at, from, to_at, to, 0));
    }
    Result<int> renameat(int from_at, const char* from, int to_at, const char* to) override
    {
        return status(::renameat(from_at, from, to_at, to));
    }
};

class RealTerminals final : public Terminals {
public:
    Result<bool> isatty(int fd) override
    {
        if (::isatty(fd) == 1)
            return {true, 0};
        // Only a descriptor that is not open counts as an error; ENOTTY and the like are the plain
        // answer "no".
        return {false, errno == EBADF ? EBADF : 0};
    }
    Result<struct winsize> window_size(int fd) override
    {
        Result<struct winsize> result;
        if (::ioctl(fd, TIOCGWINSZ, &result.value) < 0)
            result.error = errno;
        return result;
    }
    Result<struct termios> get_terminal(int fd) override
    {
        Result<struct termios> result;
        if (::tcgetattr(fd, &result.value) < 0)
            result.error = errno;
        return result;
    }
    Result<int> set_terminal(int fd, const struct termios& settings) override
    {
        // The settings hold at once, without waiting for pending output, and typed input is kept;
        // discard_input is the call that drops it.
        return status(::tcsetattr(fd, TCSANOW, &settings));
    }
    Result<int> discard_input(int fd) override { return status(::tcflush(fd, TCIFLUSH)); }
    Result<int> wait_input(int fd, int timeout_ms, const sigset_t& during) override
    {
        // 1500 ms becomes 1 s and 500000000 ns. A negative timeout would give a negative, invalid
        // tv_nsec, so both waits below pass a null pointer for it, which means no limit.
        struct timespec timeout = {timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
#if CHARWELD_HAVE_PPOLL
        struct pollfd watched = {fd, POLLIN, 0};
        return status(::ppoll(&watched, 1, timeout_ms < 0 ? nullptr : &timeout, &during));
#else
        // POSIX's own wait with a signal mask: the same answer for one descriptor.
        fd_set watched;
        FD_ZERO(&watched);
        FD_SET(fd, &watched);
        return status(
            ::pselect(fd + 1, &watched, nullptr, nullptr, timeout_ms < 0 ? nullptr : &timeout, &during));
#endif
    }
    bool in_foreground(int fd) override
    {
        // tcgetpgrp gives -1 on failure, which is no process group, so a descriptor without a
        // controlling terminal counts as not in the foreground.
        return ::tcgetpgrp(fd) == ::getpgrp();
    }
};

}  // namespace

System& real_system()
{
    // Made at the first call and kept until the process ends; callers hold a reference and never
    // own it.
    static RealSystem system;
    return system;
}

Terminals& real_terminals()
{
    static RealTerminals terminals;
    return terminals;
}

}  // namespace charweld::os::posix
