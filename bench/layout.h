// The mend for the benchmark's programs, by the program's own layout (mend/prologue.h): the
// head kept, the fixed piece inserted, the middle kept, the dropped part left out, and the rest
// copied unchanged.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

#include "mend/prologue.h"

namespace bench {

using charweld::prologue::head_size;
using charweld::prologue::inserted_piece;
using charweld::prologue::middle_size;
constexpr std::size_t prologue_size = charweld::prologue::size;

// The size of the mended form of a source of `source_size` bytes.
constexpr std::size_t mended_size(std::size_t source_size)
{
    std::size_t kept = source_size < head_size + middle_size ? source_size : head_size + middle_size;
    std::size_t tail = source_size > prologue_size ? source_size - prologue_size : 0;
    return kept + inserted_piece.size() + tail;
}

// The most bytes the mended prologue takes.
constexpr std::size_t mended_prologue_size = charweld::prologue::mended_size;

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
