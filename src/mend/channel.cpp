#include "mend/channel.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>

#include "mend/canonical_name.h"
#include "mend/host_errors.h"
#include "os/retrying.h"

namespace charweld {
namespace {

// The output buffer starts at this size and doubles at each flush up to the largest: a small
// font needs little memory (and the first size stays below malloc's threshold for a mapping of
// its own), while large copies through a pipe move in big blocks. Every size is a multiple of
// the page size, so that after the first block every write starts page-aligned.
constexpr std::size_t first_buffer_size = std::size_t{124} << 10;
constexpr std::size_t largest_buffer_size = std::size_t{1024} << 10;

constexpr int open_flags = O_CLOEXEC | O_NOCTTY;

// A refusal that the source's fallback answers by asking for less access.
bool is_access_refusal(int error)
{
    return error == EACCES || error == EPERM || error == EROFS || error == ETXTBSY || error == EBUSY;
}

struct Attempt {
    os::Result<int> opened;
    Operation operation;
};

// Opens an existing file, trying each access in turn while the host refuses access.
os::Result<int> open_existing(
    os::Host& host, const std::string& path, std::span<const int> accesses, int extra_flags)
{
    os::Result<int> opened;
    for (int access : accesses) {
        opened = retrying([&] { return host.open(path.c_str(), access | open_flags | extra_flags, 0); });
        if (opened.ok() || !is_access_refusal(opened.error))
            break;
    }
    return opened;
}

// Opens the file, or creates it empty, closes it and opens it again, as the channels do.
Attempt open_or_create(os::Host& host, const std::string& path, std::span<const int> accesses,
    int extra_flags, bool for_destination)
{
    auto opened = open_existing(host, path, accesses, extra_flags);
    if (opened.ok() || opened.error != ENOENT)
        return {opened, for_destination ? Operation::open_destination : Operation::open_source};

    int create = O_WRONLY | O_CREAT | open_flags | extra_flags;
    auto created = retrying([&] { return host.open(path.c_str(), create, 0666); });
    if (!created.ok())
        return {created, for_destination ? Operation::create_destination : Operation::create_source};
    host.close(created.value);
    return {open_existing(host, path, accesses, extra_flags),
        for_destination ? Operation::reopen_destination : Operation::reopen_source};
}

std::string canonical_or_fail(os::Host& host, Channels& channels, std::string_view name, Step step)
{
    ResolvedName resolved = resolve_name(host, channels, name);
    if (!resolved.canonical)
        raise_failure(resolved.failure, step);
    return std::move(*resolved.canonical);
}

struct stat examine(os::Host& host, int fd, Step step)
{
    auto status = retrying([&] { return host.fstat(fd); });
    if (!status.ok()) {
        host.close(fd);
        raise_failure(failure_for(status.error, Operation::transfer), step);
    }
    return status.value;
}

[[noreturn]] void close_and_fail(os::Host& host, int fd, Failure failure, Step step)
{
    host.close(fd);
    raise_failure(failure, step);
}

// Close errors: EINTR leaves the descriptor closed all the same, so it is no failure.
void close_descriptor(os::Host& host, int fd, Step step)
{
    auto closed = host.close(fd);
    if (!closed.ok() && closed.error != EINTR)
        raise_failure(failure_for(closed.error, Operation::transfer), step);
}

}  // namespace

ResolvedName resolve_name(os::Host& host, Channels& channels, std::string_view name)
{
    if (is_relative(name) && !channels.current_directory) {
        auto cwd = retrying([&] { return host.getcwd(); });
        if (!cwd.ok())
            return {std::nullopt, Failure::device_unavailable};
        channels.current_directory = std::move(cwd.value);
    }
    return {canonical_name(name, is_relative(name) ? *channels.current_directory : std::string_view())};
}

// ---- source ----

SourceChannel::SourceChannel(os::Host& host, int fd, std::string canonical, FileIdentity identity,
    bool regular_file, std::int64_t size)
    : host_(host)
    , fd_(host, fd)
    , canonical_(std::move(canonical))
    , identity_(identity)
    , regular_file_(regular_file)
    , size_at_opening_(size)
{
}

std::size_t SourceChannel::within_limit(std::size_t count, Step step) const
{
    // A copy one byte at a time fails at the read that would start at the limit; a block stops
    // short of it so that the failure comes at the same byte.
    auto left = static_cast<std::size_t>(position_limit - position_);
    if (left == 0)
        raise_failure(Failure::bad_record_number, step);
    return std::min(count, left);
}

std::size_t SourceChannel::read_bytes(std::span<char> into, Step step)
{
    if (into.empty())
        return 0;
    // The pieces of the prologue lie far below the limit, but a piece is read whole or fails.
    if (within_limit(into.size(), step) < into.size())
        raise_failure(Failure::bad_record_number, step);
    std::size_t total = 0;
    while (total < into.size()) {
        auto got = retrying([&] { return host_.read(fd_.get(), into.data() + total, into.size() - total); });
        if (!got.ok())
            raise_failure(failure_for(got.error, Operation::transfer), step);
        if (got.value == 0)
            break;
        total += got.value;
    }
    position_ += static_cast<std::int64_t>(total);
    end_of_file_ = total < into.size();
    return total;
}

std::size_t SourceChannel::read_block(std::span<char> into, Step step)
{
    if (into.empty())
        return 0;
    std::size_t count = within_limit(into.size(), step);
    auto got = retrying([&] { return host_.read(fd_.get(), into.data(), count); });
    if (!got.ok())
        raise_failure(failure_for(got.error, Operation::transfer), step);
    position_ += static_cast<std::int64_t>(got.value);
    // A regular file delivers less than asked only at its end, which a further read would only
    // confirm; anything else (a pipe, a terminal) has ended when a read delivers nothing.
    end_of_file_ = got.value == 0 || (regular_file_ && got.value < count && position_ >= size_at_opening_);
    return got.value;
}

namespace {

// copy_file_range cannot copy between these two files; both offsets are where they were.
bool kernel_copy_unsupported(int error)
{
    return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EPERM;
}

}  // namespace

bool SourceChannel::copy_block_into(DestinationChannel& destination, std::size_t count)
{
    // An empty copy first tells whether the kernel copies between these files at all, before
    // the buffer is written out for it: where it does not, the writes stay as they would be.
    if (!kernel_copy_tried_) {
        kernel_copy_tried_ = true;
        auto probe = retrying([&] { return host_.copy_file_range(fd_.get(), destination.fd_.get(), 0); });
        if (!probe.ok() && kernel_copy_unsupported(probe.error))
            return false;
    }
    destination.flush(Step::write_destination);
    count = within_limit(count, Step::read_tail);
    auto copied = retrying([&] { return host_.copy_file_range(fd_.get(), destination.fd_.get(), count); });
    if (!copied.ok()) {
        int error = copied.error;
        if (kernel_copy_unsupported(error))
            return false;
        // A full file system is the destination's failure; anything else is taken as the
        // source's, as a read would have met it first.
        bool full = error == ENOSPC || error == EDQUOT || error == EFBIG;
        Failure failure = failure_for(error, Operation::transfer);
        if (full)
            destination.fail_flush(failure, Step::write_destination);
        raise_failure(failure, Step::read_tail);
    }
    // Some files (in /proc, on some network file systems) copy nothing although they hold
    // bytes: a first copy that moves nothing leaves the end to a read.
    if (copied.value == 0 && !kernel_copied_)
        return false;
    kernel_copied_ = true;
    position_ += static_cast<std::int64_t>(copied.value);
    end_of_file_ = copied.value == 0;
    return true;
}

void SourceChannel::close(Step step)
{
    close_descriptor(host_, fd_.release(), step);
}

void open_source_channel(os::Host& host, Channels& channels, std::string_view name)
{
    constexpr Step step = Step::open_source;
    std::string canonical = canonical_or_fail(host, channels, name, step);
    static constexpr int accesses[] = {O_RDWR, O_WRONLY, O_RDONLY};
    auto attempt = open_or_create(host, canonical, accesses, 0, false);
    if (!attempt.opened.ok())
        raise_failure(failure_for(attempt.opened.error, attempt.operation), step);
    int fd = attempt.opened.value;
    struct stat status = examine(host, fd, step);
    if (S_ISDIR(status.st_mode))
        close_and_fail(host, fd, Failure::path_file_access_error, step);
    channels.source.emplace(host, fd, std::move(canonical), FileIdentity{status.st_dev, status.st_ino},
        S_ISREG(status.st_mode), status.st_size);
}

// ---- destination ----

DestinationChannel::DestinationChannel(
    os::Host& host, int fd, std::string canonical, bool regular_file, bool old_content)
    : host_(host)
    , fd_(host, fd)
    , canonical_(std::move(canonical))
    , regular_file_(regular_file)
    // Only a regular file has content to cut; a device or a pipe just takes the bytes. Cutting
    // a file that is already empty changes nothing, and on ext4 it would make the closing
    // write out the whole file at once (its guard for files replaced by truncation).
    , cut_pending_(regular_file && old_content)
{
}

void DestinationChannel::write_bytes(std::string_view bytes, Step step)
{
    while (!bytes.empty()) {
        auto room = space(step);
        std::size_t part = std::min(room.size(), bytes.size());
        std::copy_n(bytes.data(), part, room.data());
        commit(part);
        bytes.remove_prefix(part);
    }
}

std::span<char> DestinationChannel::space(Step step)
{
    if (count_ == capacity_) {
        if (count_ > 0)
            flush(step);
        std::size_t wanted =
            capacity_ == 0 ? first_buffer_size : std::min(capacity_ * 2, largest_buffer_size);
        // The buffer is empty here, so a bigger one needs nothing moved; it is not zeroed:
        // only what a read delivers is used.
        if (wanted > allocated_) {
            buffer_.reset();
            buffer_.reset(new char[wanted]);
            allocated_ = wanted;
        }
        capacity_ = wanted;
    }
    return {buffer_.get() + count_, capacity_ - count_};
}

void DestinationChannel::fail_flush(Failure failure, Step step)
{
    // No further write may reach the file, so the channel is closed here and now.
    host_.close(fd_.release());
    count_ = 0;
    raise_failure(failure, step);
}

void DestinationChannel::flush(Step step)
{
    if (cut_pending_) {
        cut_pending_ = false;
        auto cut = retrying([&] { return host_.ftruncate(fd_.get(), 0); });
        if (!cut.ok())
            fail_flush(failure_for(cut.error, Operation::transfer), step);
    }
    std::size_t done = 0;
    while (done < count_) {
        auto written = retrying([&] { return host_.write(fd_.get(), buffer_.get() + done, count_ - done); });
        if (!written.ok())
            fail_flush(failure_for(written.error, Operation::transfer), step);
        done += written.value;
        // A file that takes less than it is given is full; a pipe just takes it in parts.
        if (done < count_ && (regular_file_ || written.value == 0))
            fail_flush(Failure::disk_full, step);
    }
    count_ = 0;
}

void DestinationChannel::close(Step step)
{
    flush(step);
    close_descriptor(host_, fd_.release(), step);
}

void open_destination_channel(os::Host& host, Channels& channels, std::string_view name, DestinationKind kind)
{
    constexpr Step step = Step::open_destination;
    std::string canonical = canonical_or_fail(host, channels, name, step);
    const SourceChannel* source = channels.source ? &*channels.source : nullptr;
    if (source && source->is_open() && source->canonical_name() == canonical)
        raise_failure(Failure::file_already_open, step);

    static constexpr int accesses[] = {O_WRONLY};
    bool temporary = kind == DestinationKind::temporary;
    // The temporary name is never followed through a link, and a FIFO planted under it must
    // not make the opening wait for a reader.
    auto attempt = open_or_create(host, canonical, accesses, temporary ? O_NOFOLLOW | O_NONBLOCK : 0, true);
    if (!attempt.opened.ok()) {
        // ELOOP: the name is a symbolic link; ENXIO: a FIFO or socket.
        if (temporary && (attempt.opened.error == ELOOP || attempt.opened.error == ENXIO))
            raise_failure(Failure::path_file_access_error, step);
        raise_failure(failure_for(attempt.opened.error, attempt.operation), step);
    }
    int fd = attempt.opened.value;
    struct stat status = examine(host, fd, step);
    FileIdentity identity{status.st_dev, status.st_ino};

    if (temporary) {
        // A second link would let the cut reach another file.
        if (!S_ISREG(status.st_mode) || status.st_nlink != 1)
            close_and_fail(host, fd, Failure::path_file_access_error, step);
        auto lock = retrying([&] { return host.dup(fd); });
        if (!lock.ok())
            close_and_fail(host, fd, failure_for(lock.error, Operation::open_destination), step);
        channels.temporary_lock = lock.value;
        auto locked = retrying([&] { return host.flock(lock.value, LOCK_EX | LOCK_NB); });
        if (!locked.ok())
            close_and_fail(host, fd, Failure::permission_denied, step);
        // Another run may have renamed the file away between our opening and our lock.
        auto named = retrying([&] { return host.lstat(canonical.c_str()); });
        if (!named.ok() || FileIdentity{named.value.st_dev, named.value.st_ino} != identity)
            close_and_fail(host, fd, Failure::permission_denied, step);
    }
    // The same file under another name (a link, a bind mount, a case-insensitive file
    // system): writing it would destroy the source as it is read.
    if (source && source->is_open() && source->identity() == identity)
        close_and_fail(host, fd, Failure::file_already_open, step);

    channels.destination.emplace(host, fd, std::move(canonical), S_ISREG(status.st_mode), status.st_size > 0);
}

bool close_next_channel(os::Host& host, Channels& channels, Step step)
{
    if (channels.source && channels.source->is_open()) {
        channels.source->close(step);
        return true;
    }
    if (channels.destination && channels.destination->is_open()) {
        channels.destination->close(step);
        return true;
    }
    if (channels.temporary_lock >= 0) {
        host.close(std::exchange(channels.temporary_lock, -1));
        return true;
    }
    return false;
}

}  // namespace charweld
