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

#include <sys/types.h>

#include "front/failure.h"
#include "os/host.h"

namespace charweld {

// An open descriptor that is closed, unchecked, if it is dropped before a checked close.
class Descriptor {
public:
    Descriptor(os::Host& host, int fd) : host_(&host), fd_(fd) { }
    Descriptor(Descriptor&& other) noexcept : host_(other.host_), fd_(std::exchange(other.fd_, -1)) { }
    Descriptor& operator=(Descriptor&&) = delete;
    ~Descriptor()
    {
        if (fd_ >= 0)
            host_->close(fd_);
    }

    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool is_open() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }

private:
    os::Host* host_;
    int fd_;
};

// A file as the host knows it, whatever name it was opened by.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

class SourceChannel {
public:
    // The position may not pass this: a read that would carry it further fails.
    static constexpr std::int64_t position_limit = 0x7FFFFFFF;

    SourceChannel(os::Host& host, int fd, std::string canonical, FileIdentity identity, bool regular_file,
        std::int64_t size);
    SourceChannel(SourceChannel&&) noexcept = default;
    SourceChannel& operator=(SourceChannel&&) = delete;

    // Reads up to `into.size()` bytes, as many as the file holds; fewer sets the end flag.
    std::size_t read_bytes(std::span<char> into, Step step);

    // Reads what one host read delivers, up to `into.size()` bytes, and sets the end flag where
    // a copy one byte at a time would end.
    std::size_t read_block(std::span<char> into, Step step);

    // Copies up to `count` bytes from the source's position straight into the destination in
    // the kernel, after the destination's buffer is written out. False when the host cannot
    // copy between these two files, with nothing copied: the caller then reads and writes.
    bool copy_block_into(class DestinationChannel& destination, std::size_t count);

    [[nodiscard]] bool reached_end() const { return end_of_file_; }
    void close(Step step);
    [[nodiscard]] bool is_open() const { return fd_.is_open(); }
    [[nodiscard]] const std::string& canonical_name() const { return canonical_; }
    [[nodiscard]] FileIdentity identity() const { return identity_; }
    [[nodiscard]] bool is_regular_file() const { return regular_file_; }
    [[nodiscard]] std::int64_t size_at_opening() const { return size_at_opening_; }

private:
    // How much of `count` may be read before the position limit; a read that could move no
    // byte at all fails there.
    std::size_t within_limit(std::size_t count, Step step) const;

    os::Host& host_;
    Descriptor fd_;
    std::string canonical_;
    FileIdentity identity_;
    bool regular_file_;
    std::int64_t size_at_opening_;
    bool kernel_copy_tried_ = false;
    bool kernel_copied_ = false;
    std::int64_t position_ = 0;
    bool end_of_file_ = false;
};

class DestinationChannel {
public:
    // `old_content`: the file is a regular file that holds bytes, which the first flush cuts.
    DestinationChannel(os::Host& host, int fd, std::string canonical, bool regular_file, bool old_content);
    DestinationChannel(DestinationChannel&&) noexcept = default;
    DestinationChannel& operator=(DestinationChannel&&) = delete;

    void write_bytes(std::string_view bytes, Step step);

    // The free room at the end of the output buffer, flushed first when it is full, so that a
    // read can deliver straight into it; `commit` then counts what arrived.
    std::span<char> space(Step step);
    void commit(std::size_t count) { count_ += count; }

    // Writes out what is pending (the cut included) and closes the file.
    void close(Step step);
    [[nodiscard]] bool is_open() const { return fd_.is_open(); }
    [[nodiscard]] bool is_regular_file() const { return regular_file_; }
    [[nodiscard]] const std::string& canonical_name() const { return canonical_; }

    // Writes out the buffer now (the cut included), so that bytes can go to the file directly.
    void flush(Step step);

private:
    friend class SourceChannel;  // its kernel copy writes into this file directly
    [[noreturn]] void fail_flush(Failure failure, Step step);

    os::Host& host_;
    Descriptor fd_;
    std::string canonical_;
    bool regular_file_;
    // The old content stays until the first flush: a run that fails before writing anything
    // leaves it, and one that fails after holds exactly the bytes handed over.
    bool cut_pending_;
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_ = 0;  // the part of the buffer in use
    std::size_t allocated_ = 0;
    std::size_t count_ = 0;
};

// The channels of the run: opened by the mend, closed by it or, on every other way out, by the
// end of the run.
struct Channels {
    std::optional<SourceChannel> source;
    std::optional<DestinationChannel> destination;
    // A same-name mend holds an exclusive lock on its temporary file from the opening until
    // the file has its final name, through a descriptor of its own (closing the destination
    // must not drop it).
    int temporary_lock = -1;
    // The current directory as the host reported it, asked once.
    std::optional<std::string> current_directory;
};

// The canonical name of `name` in the run's current directory (asked of the host once), or
// the failure that building it meets: 68 when that directory cannot be read, 64 for a bad name.
struct ResolvedName {
    std::optional<std::string> canonical;
    Failure failure = Failure::bad_file_name;
};
ResolvedName resolve_name(os::Host& host, Channels& channels, std::string_view name);

// Closes the first channel still open (the source, then the destination, then the lock) and
// tells whether there was one. A failure of that closing is raised with the channel closed, so
// calling again goes on with the next.
bool close_next_channel(os::Host& host, Channels& channels, Step step);

// How the destination may be opened.
enum class DestinationKind {
    ordinary,   // any file the user names, through links as the host resolves them
    temporary,  // the temporary file of a same-name mend: never through a link, locked
};

void open_source_channel(os::Host& host, Channels& channels, std::string_view name);
void open_destination_channel(
    os::Host& host, Channels& channels, std::string_view name, DestinationKind kind);

}  // namespace charweld
