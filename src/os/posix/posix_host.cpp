#include "os/posix/posix_host.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/time.h>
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
    return info;
}

Result<FileInfo> as_info(const Result<struct stat>& status)
{
    if (!status.ok())
        return {{}, status.error};
    return {info_of(status.value), 0};
}

// How often a pending break knocks on a call that waits: the signal that brings a break
// interrupts the call it meets, but a call entered just after it would wait on unknocked.
constexpr suseconds_t knock_interval_us = 10000;

extern "C" void on_break_signal(int signal)
{
    request_break(signal == SIGINT ? BreakRequest::interrupt : BreakRequest::termination);
    struct itimerval knocking { };
    knocking.it_interval.tv_usec = knock_interval_us;
    knocking.it_value.tv_usec = knock_interval_us;
    setitimer(ITIMER_REAL, &knocking, nullptr);
}

// Only interrupts whatever call waits.
extern "C" void on_knock(int)
{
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
    auto reserved = retrying([&] { return system_.fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size); });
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

bool PosixHost::belongs_to_user(const FileInfo& info)
{
    return info.owner == system_.geteuid();
}

// As far as the run may: the owner and group first, since a change of owner clears the
// set-user and set-group bits that the permissions then put back.
bool PosixHost::give_attributes(Handle file, const FileInfo& like)
{
    int fd = descriptor(file);
    // Only root may give a file away, and only a member may give it a group: else it keeps ours.
    static_cast<void>(retrying(
        [&] { return system_.fchown(fd, static_cast<uid_t>(like.owner), static_cast<gid_t>(like.group)); }));
    return retrying([&] { return system_.fchmod(fd, static_cast<mode_t>(like.permissions)); }).ok();
}

Result<Handle> PosixHost::hold(Handle file, FileId id, const std::string& path)
{
    // The lock has a descriptor of its own, so that closing the file does not drop it.
    auto lock = retrying([&] { return system_.dup(descriptor(file)); });
    if (!lock.ok())
        return {no_handle, lock.error};
    auto locked = retrying([&] { return system_.flock(lock.value, LOCK_EX | LOCK_NB); });
    // Another run may have renamed the file away between our opening and our lock.
    bool still_named = false;
    if (locked.ok()) {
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

Result<int> PosixHost::remove(const std::string& path)
{
    return retrying([&] { return system_.unlink(path.c_str()); });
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
            // The mended file has its name; a second name left behind harms nothing.
            static_cast<void>(retrying([&] { return system_.unlink(from.c_str()); }));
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
        // Takes the lowest free number: fd. Where even that fails the handle stays closed.
        if (tested.error == EBADF)
            static_cast<void>(retrying([&] { return system_.open("/dev/null", O_RDWR | O_CLOEXEC, 0); }));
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

void PosixHost::clear_screen()
{
    if (stdout_is_terminal_)
        clear_pending_ = true;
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
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto written =
            retrying([&] { return system_.write(output, bytes.data() + done, bytes.size() - done); });
        if (!written.ok())
            return {done, written.error};
        if (written.value == 0)
            break;
        done += written.value;
    }
    return {done, 0};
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
    auto saved = system_.get_terminal(input);
    if (!saved.ok())
        return;
    struct termios quiet = saved.value;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
    quiet.c_cc[VMIN] = 1;
    quiet.c_cc[VTIME] = 0;
    if (!system_.set_terminal(input, quiet).ok())
        return;
    pause();
    static_cast<void>(system_.discard_input(input));  // keys left waiting would end the wait early
    read_one_key();
    // Where the terminal refuses its old settings back there is nothing left to try.
    static_cast<void>(retrying([&] { return system_.set_terminal(input, saved.value); }));
}

// Waits for one key (a termination request ends the wait), then swallows the rest of its
// bytes, so that the escape sequence of an arrow or function key does not reach the shell.
void PosixHost::read_one_key()
{
    char key[64];
    for (;;) {
        if (termination_requested())
            return;
        auto ready = system_.wait_input(input, 100);
        if (!ready.ok() && ready.error != EINTR)
            return;
        if (!ready.ok() || ready.value == 0)
            continue;
        auto got = system_.read(input, key, 1);
        if (!got.ok() && got.error == EINTR)
            continue;
        break;
    }
    for (;;) {
        auto ready = system_.wait_input(input, 30);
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
    struct sigaction action { };
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a blocked wait for a key must see SIGTERM. Every other call retries EINTR.
    action.sa_flags = 0;
    for (std::size_t i = 0; i < std::size(watched_signals); ++i) {
        int signal = watched_signals[i];
        bool drop = signal == SIGPIPE || signal == SIGXFSZ;
        action.sa_handler = drop ? SIG_IGN : signal == SIGALRM ? on_knock : on_break_signal;
        sigaction(signal, &action, &previous_[i]);
        // A signal ignored by whoever started us (nohup, a background job) stays ignored.
        if (!drop && signal != SIGALRM && previous_[i].sa_handler == SIG_IGN)
            sigaction(signal, &previous_[i], nullptr);
    }
    breaks_taken_ = true;
}

void PosixHost::give_back_breaks()
{
    if (!breaks_taken_ || at_end_ == AtEnd::left)
        return;
    struct itimerval stopped { };
    setitimer(ITIMER_REAL, &stopped, nullptr);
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
