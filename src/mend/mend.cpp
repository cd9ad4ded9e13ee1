#include "mend/mend.h"

#include <algorithm>
#include <array>

#include "base/break_request.h"
#include "mend/prologue.h"

namespace charweld {
namespace {

// What one copy in the host moves at most, so that a break is seen between two of them.
constexpr std::size_t host_block_size = std::size_t{8} << 20;

// Below this size of tail, reads and writes take fewer calls than a copy in the host.
constexpr std::int64_t host_copy_threshold = std::int64_t{64} << 10;

}  // namespace

void mend_font_file(Channels& channels)
{
    SourceChannel& source = *channels.source;
    DestinationChannel& destination = *channels.destination;

    std::array<char, prologue::dropped_size> transfer{};
    auto piece = [&](std::size_t size, Step step) {
        check_console_keys();
        return std::string_view(transfer.data(), source.read_bytes({transfer.data(), size}, step));
    };

    auto head = piece(prologue::head_size, Step::read_head);
    check_console_keys();
    destination.write_bytes(head, Step::write_destination);
    check_console_keys();
    destination.write_bytes(prologue::inserted_piece, Step::write_destination);
    auto middle = piece(prologue::middle_size, Step::read_middle);
    check_console_keys();
    destination.write_bytes(middle, Step::write_destination);
    piece(prologue::dropped_size, Step::read_dropped);

    // The tail: between two regular files the host copies it, a block at a time; otherwise,
    // or where the host cannot, it goes from the source straight into the destination's
    // buffer. Either way a copy one byte at a time would leave the same bytes.
    std::int64_t tail_size = source.size_at_opening() - static_cast<std::int64_t>(prologue::size);
    bool in_host =
        source.is_regular_file() && destination.is_regular_file() && tail_size >= host_copy_threshold;
    // The source ends at the position limit at the latest.
    std::int64_t final_size = std::min(source.size_at_opening(), SourceChannel::position_limit) -
        static_cast<std::int64_t>(prologue::size) + static_cast<std::int64_t>(prologue::mended_size);
    while (!source.reached_end()) {
        check_console_keys();
        if (in_host && source.copy_block_into(destination, host_block_size, final_size))
            continue;
        in_host = false;
        auto free = destination.space(Step::write_destination);
        destination.commit(source.read_block(free, Step::read_tail));
    }

    check_console_keys();
    source.close(Step::close_source);
    check_console_keys();
    destination.close(Step::close_destination, DestinationChannel::Ending::whole);
}

}  // namespace charweld
