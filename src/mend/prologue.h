// The byte layout of a font's prologue, the first 220 bytes, and of its rewrite.
//
//   source:       [ head 80 ][ middle 38 ][ dropped 102 ][ tail ... ]
//   destination:  [ head 80 ][ inserted 10 ][ middle 38 ][ tail ... ]
#pragma once

#include <cstddef>
#include <string_view>

namespace charweld::prologue {

inline constexpr std::size_t head_size = 80;
inline constexpr std::size_t middle_size = 38;
inline constexpr std::size_t dropped_size = 102;
inline constexpr std::size_t size = head_size + middle_size + dropped_size;  // 220

// "ational", carriage return, line feed, and the byte 0x1A.
inline constexpr std::string_view inserted_piece{"ational\r\n\x1a", 10};

// What the rewritten prologue of a source of at least 220 bytes becomes: 128 bytes.
inline constexpr std::size_t mended_size = head_size + inserted_piece.size() + middle_size;

static_assert(inserted_piece.size() == 10);
static_assert(size == 220);

}  // namespace charweld::prologue
