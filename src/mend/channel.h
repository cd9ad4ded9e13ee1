// The two file channels of a mend: the source, read from byte 0 to its end and never written,
// and the destination, written through an output buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/failure.h"
#include "mend/canonical_name.h"
#include "mend/descriptor.h"
#include "os/host.h"

namespace charweld {

class DestinationChannel;

class SourceChannel {
public:
    // The position may not pass this: a read that would carry it further fails.
    static constexpr std::int64_t position_limit = 0x7FFFFFFF;

    SourceChannel(os::Files& files, os::Handle handle, std::string canonical, const os::FileInfo& info);
    SourceChannel(SourceChannel&&) noexcept = default;
    SourceChannel& operator=(SourceChannel&&) = delete;

    // Reads `into.size()` bytes, or as many as are left before the end; fewer sets the end flag.
    std::size_t read_bytes(std::span<char> into, Step step);

    // Reads what one host read delivers, up to `into.size()` bytes, and sets the end flag where
    // a copy one byte at a time would end.
    std::size_t read_block(std::span<char> into, Step step);

    // Copies up to `count` bytes from the source's position straight into the destination in
    // the host, after the destination's buffer is written out; the destination is expected to
    // reach `final_size` bytes. False when the host cannot copy between these two files, with
    // nothing copied: the caller then reads and writes.
    bool copy_block_into(DestinationChannel& destination, std::size_t count, std::int64_t final_size);

    [[nodiscard]] bool reached_end() const { return end_of_file_; }
    // How many bytes the source has delivered.
    [[nodiscard]] std::int64_t position() const { return position_; }
    void close(Step step);
    [[nodiscard]] os::Handle handle() const { return handle_.get(); }
    [[nodiscard]] bool is_open() const { return handle_.is_open(); }
    [[nodiscard]] const std::string& canonical_name() const { return canonical_; }
    [[nodiscard]] const os::FileInfo& info() const { return info_; }
    [[nodiscard]] bool is_regular_file() const { return info_.kind == os::FileKind::regular; }
    [[nodiscard]] std::int64_t size_at_opening() const { return info_.size; }

private:
    // How much of `count` may be read before the position limit; a read that could move no
    // byte at all fails there.
    std::size_t within_limit(std::size_t count, Step step) const;
    // Sets the end flag; a regular file that ends short of its size at opening fails (57).
    void note_end(bool ended, Step step);

    os::Files& files_;
    Descriptor handle_;
    std::string canonical_;
    os::FileInfo info_;
    bool host_copy_tried_ = false;
    bool host_copied_ = false;
    std::int64_t position_ = 0;
    bool end_of_file_ = false;
};

class DestinationChannel {
public:
    DestinationChannel(os::Files& files, os::Handle handle, const os::FileInfo& info);
    DestinationChannel(DestinationChannel&&) noexcept = default;
    DestinationChannel& operator=(DestinationChannel&&) = delete;

    void write_bytes(std::string_view bytes, Step step);

    // The free room at the end of the output buffer, flushed first when it is full, so that a
    // read can deliver straight into it; `commit` then counts what arrived.
    std::span<char> space(Step step);
    void commit(std::size_t count) { count_ += count; }

    // Writes out the buffer now (the truncation included), so that bytes can go to the file
    // directly.
    void flush(Step step);

    // What the file gets once it holds the whole mend: a file the run created, its origin's
    // permissions (see os::Files::give_permissions).
    void give_when_whole(os::Permissions permissions) { permissions_when_whole_ = std::move(permissions); }

    // Writes out what is pending (the truncation included) and closes the file; after the whole mend,
    // the permissions it is to get first.
    enum class Ending { whole, unfinished };
    void close(Step step, Ending ending);

    // No further write may reach the file: it is closed at once, and the failure raised.
    [[noreturn]] void fail(Failure failure, Step step);

    [[nodiscard]] os::Handle handle() const { return handle_.get(); }
    [[nodiscard]] bool is_open() const { return handle_.is_open(); }
    [[nodiscard]] bool is_regular_file() const { return info_.kind == os::FileKind::regular; }

private:
    os::Files& files_;
    Descriptor handle_;
    os::FileInfo info_;
    // The old content stays until the first flush: a run that fails before writing anything
    // leaves it, and one that fails after holds exactly the bytes handed over.
    bool truncation_pending_;
    std::optional<os::Permissions> permissions_when_whole_;
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_ = 0;  // the buffer's size
    std::size_t count_ = 0;
};

// The channels of the run: opened by the run, closed by the mend or, on every other way out, by
// the end of the run.
struct Channels {
    std::optional<SourceChannel> source;
    std::optional<DestinationChannel> destination;
};

// Closes the first channel still open (the source, then the destination) and tells whether
// there was one. A failure of that closing is raised with the channel closed, so calling again
// goes on with the next.
bool close_next_channel(Channels& channels, Step step);

void open_source_channel(os::Files& files, Channels& channels, const ResolvedName& name);
// Refuses the open source under this name or another (55).
void open_destination_channel(os::Files& files, Channels& channels, const ResolvedName& name);

}  // namespace charweld
