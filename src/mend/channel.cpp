#include "mend/channel.h"

#include <algorithm>
#include <utility>

#include "base/break_request.h"
#include "os/in_full.h"

namespace charweld {
namespace {

// The output buffer starts at this size and doubles each time it is full, up to the largest: a
// small font needs little memory (and the first size stays below malloc's threshold for a
// mapping of its own), while large copies through a pipe move in big blocks. Every size is a multiple of
// the page size, so that after the first block every write starts page-aligned.
constexpr std::size_t first_buffer_size = std::size_t{124} << 10;
constexpr std::size_t largest_buffer_size = std::size_t{1024} << 10;

struct Attempt {
    os::Result<os::Handle> opened;
    os::Operation operation;
    std::optional<os::FileId> created;  // the file the run made, where it made one
};

// Opens the destination, or creates it empty, closes it and opens it again.
Attempt open_or_create(os::Files& files, const std::string& path)
{
    auto opened = files.open(os::no_handle, path, os::Access::write_only);
    if (opened.ok() || !files.is_missing(opened.error))
        return {opened, os::Operation::open_destination, std::nullopt};

    auto created = files.create(os::no_handle, path);
    // The name was taken since it was found missing: the file there is opened as it is. A link
    // that leads nowhere is never followed to make a file where it points.
    if (!created.ok() && created.error == os::error::exists)
        return {files.open(os::no_handle, path, os::Access::write_only), os::Operation::reopen_destination,
            std::nullopt};
    if (!created.ok())
        return {created, os::Operation::create_destination, std::nullopt};
    // Known by its identity, so that only the file the run made gets permissions at the end.
    auto made = files.fstat(created.value);
    // Nothing was written through it: the file exists, which is all the creation is for.
    static_cast<void>(files.close(created.value));
    return {files.open(os::no_handle, path, os::Access::write_only), os::Operation::reopen_destination,
        made.ok() ? std::optional(made.value.id) : std::nullopt};
}

// A call that a break interrupted ends the run with that break, as the next check would.
void take_break_if_interrupted(int error)
{
    if (error == os::error::interrupted)
        check_console_keys();
}

const std::string& canonical_or_fail(const ResolvedName& name, Step step)
{
    if (!name.canonical)
        raise_failure(name.failure, step);
    return *name.canonical;
}

[[noreturn]] void close_and_fail(os::Files& files, os::Handle handle, Failure failure, Step step)
{
    // The failure at hand is the one to report; the file was only opened.
    static_cast<void>(files.close(handle));
    raise_failure(failure, step);
}

os::FileInfo stat_or_fail(os::Files& files, os::Handle handle, Step step)
{
    auto info = files.fstat(handle);
    if (!info.ok())
        close_and_fail(files, handle, files.failure_for(info.error, os::Operation::transfer), step);
    return info.value;
}

void close_descriptor(os::Files& files, Descriptor& handle, Step step)
{
    auto closed = files.close(handle.release());
    if (!closed.ok())
        raise_failure(files.failure_for(closed.error, os::Operation::transfer), step);
}

}  // namespace

// ---- source ----

SourceChannel::SourceChannel(
    os::Files& files, os::Handle handle, std::string canonical, const os::FileInfo& info)
    : files_(files), handle_(files, handle), canonical_(std::move(canonical)), info_(info)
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
    while (total < into.size() && !end_of_file_)
        total += read_block(into.subspan(total), step);
    end_of_file_ = total < into.size();
    return total;
}

std::size_t SourceChannel::read_block(std::span<char> into, Step step)
{
    if (into.empty())
        return 0;
    std::size_t count = within_limit(into.size(), step);
    auto got = files_.read(handle_.get(), into.data(), count);
    if (!got.ok()) {
        take_break_if_interrupted(got.error);
        raise_failure(files_.failure_for(got.error, os::Operation::transfer), step);
    }
    position_ += static_cast<std::int64_t>(got.value);
    // A regular file delivers less than asked only at its end, which a further read would only
    // confirm. A file that says it is empty may not be (in /proc, say), and anything else (a
    // pipe, a terminal) may deliver less at any time: those have ended when a read delivers
    // nothing.
    note_end(got.value == 0 ||
            (is_regular_file() && info_.size > 0 && got.value < count && position_ >= info_.size),
        step);
    return got.value;
}

void SourceChannel::note_end(bool ended, Step step)
{
    end_of_file_ = ended;
    // A regular file that ends before the size it had at its opening was cut while it was read:
    // by another program, or by this run through a name the same-file test did not know.
    if (ended && is_regular_file() && position_ < info_.size)
        raise_failure(Failure::device_io_error, step);
}

bool SourceChannel::copy_block_into(
    DestinationChannel& destination, std::size_t count, std::int64_t final_size)
{
    // An empty copy first asks whether the host copies between these files at all, before the
    // buffer is written out for it: where it surely does not, the writes stay as they would be.
    // Where the host learns it only from the first block, a refusal there leaves the rest to
    // the reads and writes all the same.
    if (!host_copy_tried_) {
        host_copy_tried_ = true;
        auto probe = files_.copy(handle_.get(), destination.handle(), 0, final_size);
        if (!probe.ok() && probe.error == os::error::unsupported)
            return false;
    }
    destination.flush(Step::write_destination);
    count = within_limit(count, Step::read_tail);
    auto copied = files_.copy(handle_.get(), destination.handle(), count, final_size);
    if (!copied.ok()) {
        if (copied.error == os::error::unsupported)
            return false;
        // A full disk is the destination's failure; anything else is taken as the source's,
        // as a read would have met it first.
        Failure failure = files_.failure_for(copied.error, os::Operation::transfer);
        if (failure == Failure::disk_full)
            destination.fail(failure, Step::write_destination);
        raise_failure(failure, Step::read_tail);
    }
    // Some files (in /proc, on some network file systems) copy nothing although they hold
    // bytes: a first copy that moves nothing leaves the end to a read.
    if (copied.value == 0 && !host_copied_)
        return false;
    host_copied_ = true;
    position_ += static_cast<std::int64_t>(copied.value);
    note_end(copied.value == 0, Step::read_tail);
    return true;
}

void SourceChannel::close(Step step)
{
    close_descriptor(files_, handle_, step);
}

// The source is opened for reading only: it is never written, and asked for writing an overlay
// would copy the whole font up into its upper layer, a FIFO would have the run for a writer of
// its own. A missing source is not found: creating it would cost the destination its content.
void open_source_channel(os::Files& files, Channels& channels, const ResolvedName& name)
{
    constexpr Step step = Step::open_source;
    std::string canonical = canonical_or_fail(name, step);
    auto opened = files.open(os::no_handle, name.path, os::Access::read_only);
    if (!opened.ok()) {
        take_break_if_interrupted(opened.error);
        raise_failure(files.failure_for(opened.error, os::Operation::open_source), step);
    }
    os::FileInfo info = stat_or_fail(files, opened.value, step);
    if (info.kind == os::FileKind::directory)
        close_and_fail(files, opened.value, Failure::path_file_access_error, step);
    channels.source.emplace(files, opened.value, std::move(canonical), info);
}

// ---- destination ----

DestinationChannel::DestinationChannel(os::Files& files, os::Handle handle, const os::FileInfo& info)
    : files_(files)
    , handle_(files, handle)
    , info_(info)
    // Only a regular file has content to truncate; a device or a pipe just takes the bytes.
    // Truncating a file that is already empty changes nothing, and on ext4 it would make the
    // closing write out the whole file at once (its guard for files replaced by truncation).
    , truncation_pending_(info.kind == os::FileKind::regular && info.size > 0)
{
}

void DestinationChannel::write_bytes(std::string_view bytes, Step step)
{
    while (!bytes.empty()) {
        auto free = space(step);
        std::size_t part = std::min(free.size(), bytes.size());
        std::copy_n(bytes.data(), part, free.data());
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
        if (wanted > capacity_) {
            buffer_.reset();
            buffer_.reset(new char[wanted]);
            capacity_ = wanted;
        }
    }
    return {buffer_.get() + count_, capacity_ - count_};
}

void DestinationChannel::fail(Failure failure, Step step)
{
    // The failure at hand is the one to report, whatever the closing says.
    static_cast<void>(files_.close(handle_.release()));
    count_ = 0;
    raise_failure(failure, step);
}

void DestinationChannel::flush(Step step)
{
    if (truncation_pending_) {
        truncation_pending_ = false;
        auto truncated = files_.truncate(handle_.get());
        if (!truncated.ok())
            fail(files_.failure_for(truncated.error, os::Operation::transfer), step);
    }
    auto written = os::write_in_full(count_, [&](std::size_t done) -> os::Result<std::size_t> {
        // A regular file that takes less than it is given is full: the loop is told it took
        // nothing more, and stops with what it has (`written.value < count_` below). A pipe or
        // a device just takes the bytes in parts.
        if (done > 0 && is_regular_file())
            return {0, 0};
        return files_.write(handle_.get(), buffer_.get() + done, count_ - done);
    });
    if (!written.ok() && written.error == os::error::interrupted) {
        // What the file took is gone from the buffer and the rest is dropped before the break
        // ends the run: the closing that follows must not write either again.
        count_ = 0;
        check_console_keys();
        // The run is already ending by a break.
        return;
    }
    if (!written.ok())
        fail(files_.failure_for(written.error, os::Operation::transfer), step);
    if (written.value < count_)
        fail(Failure::disk_full, step);
    count_ = 0;
}

void DestinationChannel::close(Step step, Ending ending)
{
    flush(step);
    // A file the run made stays private until it holds the whole mend. Permissions the file
    // system refuses (FAT keeps none) leave it as it is: never wider than its origin.
    if (ending == Ending::whole && permissions_when_whole_)
        static_cast<void>(files_.give_permissions(handle_.get(), info_, *permissions_when_whole_));
    close_descriptor(files_, handle_, step);
}

void open_destination_channel(os::Files& files, Channels& channels, const ResolvedName& name)
{
    constexpr Step step = Step::open_destination;
    const std::string& canonical = canonical_or_fail(name, step);
    const SourceChannel* source = channels.source ? &*channels.source : nullptr;
    if (source && source->is_open() &&
        same_canonical_name(source->canonical_name(), canonical, files.name_rules()))
        raise_failure(Failure::file_already_open, step);

    auto attempt = open_or_create(files, name.path);
    if (!attempt.opened.ok()) {
        take_break_if_interrupted(attempt.opened.error);
        raise_failure(files.failure_for(attempt.opened.error, attempt.operation), step);
    }
    os::Handle handle = attempt.opened.value;
    os::FileInfo info = stat_or_fail(files, handle, step);
    // The same file under another name (a link, a bind mount, a case-insensitive file
    // system): writing it would destroy the source as it is read.
    if (source && source->is_open() && files.is_same_file(source->info(), info))
        close_and_fail(files, handle, Failure::file_already_open, step);
    // Nor may the console's lines go into the font: standard output is refused like the
    // source. A terminal or the null device takes both without harm.
    if (info.kind != os::FileKind::device) {
        auto output = files.stat_output();
        if (output.ok() && files.is_same_file(output.value, info))
            close_and_fail(files, handle, Failure::file_already_open, step);
    }

    channels.destination.emplace(files, handle, info);
    // A file the run made gets what the source allows once it is whole.
    if (source && attempt.created == info.id) {
        auto allowed = files.permissions_of(source->handle(), source->info());
        if (allowed.ok())
            channels.destination->give_when_whole(std::move(allowed.value));
    }
}

bool close_next_channel(Channels& channels, Step step)
{
    if (channels.source && channels.source->is_open()) {
        channels.source->close(step);
        return true;
    }
    if (channels.destination && channels.destination->is_open()) {
        channels.destination->close(step, DestinationChannel::Ending::unfinished);
        return true;
    }
    return false;
}

}  // namespace charweld
