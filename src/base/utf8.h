// UTF-8 as the program takes it: a sequence is well formed in its shortest form, with no
// surrogate and nothing past U+10FFFF. Names are checked by it and shown by it.
#pragma once

#include <cstddef>
#include <string_view>

namespace charweld::utf8 {

// What `text` starts with: a whole well-formed sequence (`length` its bytes, `code` the
// character), the start of one that the end of the text cuts short (`length` 0, `incomplete` the
// bytes there are of it), or neither (both 0).
struct Sequence {
    std::size_t length = 0;
    std::size_t incomplete = 0;
    char32_t code = 0;
};

constexpr Sequence first_sequence(std::string_view text)
{
    if (text.empty())
        return {};
    auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = lead >= 0xC2 && lead <= 0xDF ? 2
        : lead >= 0xE0 && lead <= 0xEF                ? 3
        : lead >= 0xF0 && lead <= 0xF4                ? 4
                                                      : 0;
    if (length == 0)
        return {};
    char32_t code = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if (k == text.size())
            return {0, k, 0};
        auto next = static_cast<unsigned char>(text[k]);
        // The second byte's range shuts out overlong forms, surrogates and values past U+10FFFF.
        unsigned low = k == 1 && lead == 0xE0 ? 0xA0 : k == 1 && lead == 0xF0 ? 0x90 : 0x80;
        unsigned high = k == 1 && lead == 0xED ? 0x9F : k == 1 && lead == 0xF4 ? 0x8F : 0xBF;
        if (next < low || next > high)
            return {};
        code = (code << 6) | (next & 0x3F);
    }
    return {length, 0, code};
}

}  // namespace charweld::utf8
