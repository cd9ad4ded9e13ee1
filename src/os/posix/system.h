// The thin seam between the POSIX host and the kernel: the calls on files, and those on
// terminals.
//
// One member per system call, each returning the call's result or its errno as a value. The
// real system is a few lines per call; tests replace it to make any call fail in any way.
// Nothing here retries an interrupted call or continues a partial one: the loops that guarantee
// something (EINTR retried, partial writes continued) live with the host above, where the
// guarantee is needed. One call is asked again here: an attribute's list or value, which is
// read at the size it was told to have, once more where it grew in between (ERANGE).
#pragma once

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>  // RENAME_NOREPLACE and RENAME_EXCHANGE, where the C library has them
#include <string>

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>

#include "os/host.h"
#include "os/posix/features.h"

#if CHARWELD_HAVE_SYS_STATFS_H
#include <sys/statfs.h>
#else
#include <sys/mount.h>  // struct statfs on the BSDs and macOS
#include <sys/param.h>
#endif

// Where an extra is missing, its call says ENOSYS whatever it is given; the host's arguments
// for it still need a name.
#if !CHARWELD_HAVE_FALLOCATE && !defined(FALLOC_FL_KEEP_SIZE)
#define FALLOC_FL_KEEP_SIZE 0x01
#endif
#if !CHARWELD_HAVE_TMPFS_TEST && !defined(TMPFS_MAGIC)
#define TMPFS_MAGIC 0x01021994
#endif
#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1U << 0)
#endif
#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1U << 1)
#endif
// The error of an attribute that is not there: ENOATTR on the BSDs.
#if !defined(ENODATA) && defined(ENOATTR)
#define ENODATA ENOATTR
#endif

namespace charweld::os::posix {

inline Result<int> failed(int error)
{
    return {0, error};
}

class System {
public:
    virtual ~System() = default;

    // Files. A name is taken in the directory open as `at`, or as the process finds it where
    // `at` is AT_FDCWD: the *at calls.
    virtual Result<int> openat(int at, const char* path, int flags, mode_t mode) = 0;
    virtual Result<std::size_t> read(int fd, void* buffer, std::size_t count) = 0;
    virtual Result<std::size_t> write(int fd, const void* buffer, std::size_t count) = 0;
    virtual Result<int> ftruncate(int fd, off_t length) = 0;
    // The calls of the tail copy and of the storage preallocated for the destination. A kernel
    // without one says ENOSYS, and the copy takes the next way that works: a splice through a
    // pipe first, then copy_file_range, then the run's own reads and writes.
    // copy_file_range between the two descriptors' own offsets.
    virtual Result<std::size_t> copy_file_range(int from, int to, std::size_t count) = 0;
    // pipe2 with O_CLOEXEC: the read end first.
    virtual Result<std::array<int, 2>> pipe() = 0;
    // fcntl(F_SETPIPE_SZ): the capacity the pipe was given.
    virtual Result<int> set_pipe_size(int fd, int size) = 0;
    // splice between the two descriptors, from and to their own offsets.
    virtual Result<std::size_t> splice(int from, int to, std::size_t count) = 0;
    virtual Result<int> fallocate(int fd, int mode, off_t offset, off_t length) = 0;
    virtual Result<struct statfs> fstatfs(int fd) = 0;
    virtual Result<off_t> lseek(int fd, off_t offset, int whence) = 0;
    // readlinkat: what a symbolic link holds.
    virtual Result<std::string> readlinkat(int at, const char* path) = 0;
    // The extended attributes of an open file: flistxattr, the names each ended by a zero byte;
    // fgetxattr, fsetxattr and fremovexattr. A file system that shows none says ENOTSUP; a
    // system without the calls, ENOSYS.
    virtual Result<std::string> list_attributes(int fd) = 0;
    virtual Result<std::string> get_attribute(int fd, const char* name) = 0;
    virtual Result<int> set_attribute(int fd, const char* name, const std::string& value) = 0;
    virtual Result<int> remove_attribute(int fd, const char* name) = 0;
    virtual Result<int> fsync(int fd) = 0;
    virtual Result<int> close(int fd) = 0;
    virtual Result<struct stat> fstat(int fd) = 0;
    // fstatat: with AT_SYMLINK_NOFOLLOW in `flags`, the name's own entry.
    virtual Result<struct stat> fstatat(int at, const char* path, int flags) = 0;
    // What fstatat(AT_SYMLINK_NOFOLLOW) tells, asked afresh of a network or FUSE file system
    // rather than taken from the attributes it cached: statx(at, path, AT_SYMLINK_NOFOLLOW |
    // AT_STATX_FORCE_SYNC, STATX_BASIC_STATS). A system without statx says ENOSYS, and fstatat
    // has to do.
    virtual Result<struct stat> fstatat_afresh(int at, const char* path) = 0;
    virtual Result<int> fchmod(int fd, mode_t mode) = 0;
    virtual Result<int> fchown(int fd, uid_t owner, gid_t group) = 0;
    // umask: sets the mask and gives the one before; it cannot fail.
    virtual mode_t umask(mode_t mask) = 0;
    virtual Result<int> dup(int fd) = 0;
    virtual Result<int> flock(int fd, int operation) = 0;
    virtual Result<std::string> getcwd() = 0;

    // Names, each in the directory open as its `at`.
    virtual Result<int> unlinkat(int at, const char* path) = 0;
    // renameat2 with RENAME_NOREPLACE or RENAME_EXCHANGE: ENOSYS where the build has none.
    virtual Result<int> renameat2(
        int from_at, const char* from, int to_at, const char* to, unsigned flags) = 0;
    virtual Result<int> linkat(int from_at, const char* from, int to_at, const char* to) = 0;
    virtual Result<int> renameat(int from_at, const char* from, int to_at, const char* to) = 0;
};

// The calls on terminals, a seam of their own: only the console makes them, and a process
// without a terminal (the page, a run in a test's own process) has `no_terminals` (terminal.h).
class Terminals {
public:
    virtual ~Terminals() = default;

    // True for a terminal, false for anything else; EBADF when the descriptor is not open.
    virtual Result<bool> isatty(int fd) = 0;
    virtual Result<struct winsize> window_size(int fd) = 0;
    virtual Result<struct termios> get_terminal(int fd) = 0;
    virtual Result<int> set_terminal(int fd, const struct termios& settings) = 0;
    virtual Result<int> discard_input(int fd) = 0;  // tcflush(TCIFLUSH)
    // ppoll: 1 ready, 0 timed out (a timeout of -1: none); the signal mask is `during` while
    // it waits.
    virtual Result<int> wait_input(int fd, int timeout_ms, const sigset_t& during) = 0;
    virtual bool in_foreground(int fd) = 0;  // tcgetpgrp(fd) == getpgrp()
};

// The system that performs the real calls, and its terminals.
System& real_system();
Terminals& real_terminals();

}  // namespace charweld::os::posix
