#include "base/display_width.h"

#include <algorithm>
#include <iterator>

namespace charweld {
namespace {

struct Range {
    char32_t first;
    char32_t last;
};

// Marks that combine with the character before them, and characters that show nothing.
constexpr Range zero_width[] = {
    {0x0300, 0x036F},  // combining diacritical marks
    {0x0483, 0x0489},  // Cyrillic
    {0x0591, 0x05BD},  // Hebrew
    {0x05BF, 0x05BF}, {0x05C1, 0x05C2}, {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0610, 0x061A},  // Arabic
    {0x064B, 0x065F}, {0x0670, 0x0670}, {0x06D6, 0x06DC}, {0x06DF, 0x06E4}, {0x06E7, 0x06E8},
    {0x06EA, 0x06ED}, {0x0711, 0x0711},  // Syriac
    {0x0730, 0x074A}, {0x07A6, 0x07B0},  // Thaana
    {0x07EB, 0x07F3},                    // N'Ko
    {0x0900, 0x0902},                    // Devanagari
    {0x093A, 0x093A}, {0x093C, 0x093C}, {0x0941, 0x0948}, {0x094D, 0x094D}, {0x0951, 0x0957},
    {0x0962, 0x0963}, {0x0981, 0x0981},                                      // Bengali
    {0x09BC, 0x09BC}, {0x09C1, 0x09C4}, {0x09CD, 0x09CD}, {0x0E31, 0x0E31},  // Thai
    {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x0EB1, 0x0EB1},                    // Lao
    {0x0EB4, 0x0EBC}, {0x0EC8, 0x0ECE}, {0x1160, 0x11FF},  // Hangul medial vowels and final consonants
    {0x1AB0, 0x1AFF},                                      // combining diacritical marks extended
    {0x1DC0, 0x1DFF},                                      // combining diacritical marks supplement
    {0x200B, 0x200F},                                      // zero width space, joiners, direction marks
    {0x202A, 0x202E},                                      // direction embeddings
    {0x2060, 0x2064},                                      // word joiner, invisible operators
    {0x20D0, 0x20F0},                                      // combining marks for symbols
    {0x302A, 0x302D},                                      // ideographic tone marks
    {0x3099, 0x309A},                                      // kana voicing marks
    {0xFE00, 0xFE0F},                                      // variation selectors
    {0xFE20, 0xFE2F},                                      // combining half marks
    {0xFEFF, 0xFEFF},                                      // zero width no-break space
    {0x1D167, 0x1D169},                                    // musical combining marks
    {0x1D173, 0x1D182}, {0xE0001, 0xE0001},                // tags
    {0xE0020, 0xE007F}, {0xE0100, 0xE01EF},                // variation selectors supplement
};

// East Asian wide and fullwidth characters, and the emoji that show as pictures by default.
constexpr Range double_width[] = {
    {0x1100, 0x115F},  // Hangul initial consonants
    {0x231A, 0x231B},  // watch, hourglass
    {0x2329, 0x232A},  // angle brackets
    {0x23E9, 0x23EC}, {0x23F0, 0x23F0}, {0x23F3, 0x23F3}, {0x25FD, 0x25FE}, {0x2614, 0x2615},
    {0x2648, 0x2653},  // zodiac
    {0x267F, 0x267F}, {0x2693, 0x2693}, {0x26A1, 0x26A1}, {0x26AA, 0x26AB}, {0x26BD, 0x26BE},
    {0x26C4, 0x26C5}, {0x26CE, 0x26CE}, {0x26D4, 0x26D4}, {0x26EA, 0x26EA}, {0x26F2, 0x26F3},
    {0x26F5, 0x26F5}, {0x26FA, 0x26FA}, {0x26FD, 0x26FD}, {0x2705, 0x2705}, {0x270A, 0x270B},
    {0x2728, 0x2728}, {0x274C, 0x274C}, {0x274E, 0x274E}, {0x2753, 0x2755}, {0x2757, 0x2757},
    {0x2795, 0x2797}, {0x27B0, 0x27B0}, {0x27BF, 0x27BF}, {0x2B1B, 0x2B1C}, {0x2B50, 0x2B50},
    {0x2B55, 0x2B55}, {0x2E80, 0x303E},  // CJK radicals, ideographic description, CJK symbols and punctuation
    {0x3041, 0x3096},                    // Hiragana
    {0x309B, 0x33FF},  // Katakana, Bopomofo, Hangul compatibility, Kanbun, CJK compatibility
    {0x3400, 0x4DBF},  // CJK extension A
    {0x4E00, 0x9FFF},  // CJK unified ideographs
    {0xA000, 0xA4CF},  // Yi
    {0xA960, 0xA97F},  // Hangul extended A
    {0xAC00, 0xD7A3},  // Hangul syllables
    {0xF900, 0xFAFF},  // CJK compatibility ideographs
    {0xFE10, 0xFE19},  // vertical forms
    {0xFE30, 0xFE6F},  // CJK compatibility forms, small forms
    {0xFF00, 0xFF60},  // fullwidth forms
    {0xFFE0, 0xFFE6}, {0x16FE0, 0x16FE4}, {0x17000, 0x18CFF},  // Tangut
    {0x1B000, 0x1B2FF},                                        // kana supplement and extensions, Nushu
    {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F202},
    {0x1F210, 0x1F23B}, {0x1F240, 0x1F248}, {0x1F250, 0x1F251}, {0x1F260, 0x1F265},
    {0x1F300, 0x1F320},  // pictographs
    {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C}, {0x1F37E, 0x1F393}, {0x1F3A0, 0x1F3CA}, {0x1F3CF, 0x1F3D3},
    {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4}, {0x1F3F8, 0x1F43E}, {0x1F440, 0x1F440}, {0x1F442, 0x1F4FC},
    {0x1F4FF, 0x1F53D}, {0x1F54B, 0x1F54E}, {0x1F550, 0x1F567}, {0x1F57A, 0x1F57A}, {0x1F595, 0x1F596},
    {0x1F5A4, 0x1F5A4}, {0x1F5FB, 0x1F64F},  // emoticons
    {0x1F680, 0x1F6C5},                      // transport
    {0x1F6CC, 0x1F6CC}, {0x1F6D0, 0x1F6D2}, {0x1F6D5, 0x1F6D7}, {0x1F6DC, 0x1F6DF}, {0x1F6EB, 0x1F6EC},
    {0x1F6F4, 0x1F6FC}, {0x1F7E0, 0x1F7EB}, {0x1F7F0, 0x1F7F0},
    {0x1F90C, 0x1F93A},                                          // supplemental symbols and pictographs
    {0x1F93C, 0x1F945}, {0x1F947, 0x1F9FF}, {0x1FA70, 0x1FAFF},  // symbols and pictographs extended A
    {0x20000, 0x2FFFD},  // CJK extensions B to F, compatibility supplement
    {0x30000, 0x3FFFD},  // CJK extensions G and H
};

// Looked up by their first code point: each table is in order and no two ranges overlap.
template <std::size_t size> constexpr bool in_order(const Range (&table)[size])
{
    for (std::size_t i = 0; i < size; ++i)
        if (table[i].first > table[i].last || (i > 0 && table[i - 1].last >= table[i].first))
            return false;
    return true;
}
static_assert(in_order(zero_width) && in_order(double_width));

template <std::size_t size> bool within(const Range (&table)[size], char32_t code)
{
    const Range* end = std::end(table);
    const Range* at = std::upper_bound(
        std::begin(table), end, code, [](char32_t value, const Range& range) { return value < range.first; });
    return at != std::begin(table) && code <= std::prev(at)->last;
}

}  // namespace

unsigned display_width(char32_t code)
{
    if (code < 0x300)
        return 1;
    if (within(zero_width, code))
        return 0;
    return within(double_width, code) ? 2 : 1;
}

}  // namespace charweld
