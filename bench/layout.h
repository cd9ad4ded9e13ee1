// The layout of the mend, for the benchmark's programs: the first 80 bytes are kept, a fixed
// 10-byte piece is inserted, the next 38 are kept, 102 are dropped, and the rest, from offset
// 220 on, is copied unchanged, 92 bytes earlier than in the source.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace bench {

constexpr std::size_t head_size = 80;
constexpr std::size_t middle_size = 38;
constexpr std::size_t prologue_size = 220;
constexpr std::string_view inserted_piece{"ational\r\n\x1a", 10};

// The size of the mended form of a source of `source_size` bytes.
constexpr std::size_t mended_size(std::size_t source_size)
{
    std::size_t kept = source_size < head_size + middle_size ? source_size : head_size + middle_size;
    std::size_t tail = source_size > prologue_size ? source_size - prologue_size : 0;
    return kept + inserted_piece.size() + tail;
}

// The most bytes the mended prologue takes.
constexpr std::size_t mended_prologue_size = head_size + inserted_piece.size() + middle_size;

// Writes into `into` (room for mended_prologue_size bytes) the mended form of the source's first
// `got` bytes (at most 220) and returns its length.
inline std::size_t mend_prologue(const char* first, std::size_t got, char* into)
{
    std::size_t head = got < head_size ? got : head_size;
    std::size_t middle =
        got <= head_size ? 0 : (got - head_size < middle_size ? got - head_size : middle_size);
    std::memcpy(into, first, head);
    std::memcpy(into + head, inserted_piece.data(), inserted_piece.size());
    std::memcpy(into + head + inserted_piece.size(), first + head_size, middle);
    return head + inserted_piece.size() + middle;
}

}  // namespace bench
