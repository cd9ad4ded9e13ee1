// The fit rule and the widths it counts, with no host beneath them: built into the tests of
// every host.
#include <gtest/gtest.h>

#include "base/display_width.h"
#include "front/console.h"

namespace charweld {
namespace {

// A text goes on the current line when it fits in what is left of it, or when the line is still
// empty (a text is never broken); otherwise it starts a new line.
TEST(FitRule, ATextStartsANewLineOnlyWhenItDoesNotFitAndTheLineIsNotEmpty)
{
    struct Row {
        std::size_t length;
        unsigned column;
        unsigned width;
        bool line_end;
    };
    const Row rows[] = {
        {61, 20, 80, false},  // "Mending Font file  " then 61 characters: fits exactly
        {62, 20, 80, true},
        {500, 1, 80, false},  // at the start of a line nothing is written, however long the text
        {0, 50, 80, false},   // an empty text always fits
        {0, 81, 80, false},   // even on a full line
        {30, 51, 80, false},  // 50 used, 30 left: it just fits
        {31, 51, 80, true},
        {1, 80, 80, false},  // the last column
        {2, 80, 80, true},
        {1, 81, 80, true},  // past the width
        {1, 200, 80, true},
        {40, 1, 40, false},
        {41, 2, 40, true},
        {5, 2, 4, true},
    };
    for (const auto& row : rows)
        EXPECT_EQ(needs_line_end(row.length, row.column, row.width), row.line_end)
            << row.length << " at " << row.column << " of " << row.width;
}

// Widths as the Unicode standard gives them: East Asian wide and fullwidth 2, emoji shown as
// pictures 2, combining marks and invisible format characters 0, the rest 1; with the edges of
// the larger blocks.
TEST(DisplayWidth, WideFullwidthEmojiCombiningAndTheRest)
{
    struct Row {
        char32_t code;
        unsigned width;
        const char* what;
    };
    const Row rows[] = {
        {U'A', 1, "ASCII"},
        {0x00E9, 1, "precomposed e acute"},
        {0x0410, 1, "Cyrillic A"},
        {0x0301, 0, "combining acute"},
        {0x036F, 0, "last combining diacritical mark"},
        {0x0370, 1, "first Greek letter after them"},
        {0x1AB0, 0, "combining mark extended"},
        {0x20D7, 0, "combining arrow over a symbol"},
        {0x200D, 0, "zero width joiner"},
        {0xFE0F, 0, "emoji variation selector"},
        {0x115F, 2, "last Hangul initial consonant"},
        {0x1160, 0, "Hangul medial vowel"},
        {0x1200, 1, "Ethiopic, after the Hangul jamo"},
        {0x3000, 2, "ideographic space"},
        {0x3042, 2, "Hiragana a"},
        {0x4E00, 2, "first CJK unified ideograph"},
        {0x5B57, 2, "CJK ideograph"},
        {0x9FFF, 2, "last CJK unified ideograph"},
        {0xA4D0, 1, "Lisu, after Yi"},
        {0xAC00, 2, "first Hangul syllable"},
        {0xD7A3, 2, "last Hangul syllable"},
        {0xD7B0, 0, "Hangul jamo extended B, a medial vowel"},
        {0xFF21, 2, "fullwidth A"},
        {0xFF61, 1, "halfwidth ideographic full stop"},
        {0x2603, 1, "snowman, a text symbol"},
        {0x231A, 2, "watch, an emoji"},
        {0x1F600, 2, "grinning face"},
        {0x1F680, 2, "rocket"},
        {0x1F9FF, 2, "nazar amulet"},
        {0x1F650, 1, "ornamental dingbat, not an emoji"},
        {0x20000, 2, "CJK extension B"},
        {0xE0100, 0, "variation selector supplement"},
        {0x10FFFF, 1, "last code point"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(display_width(row.code), row.width)
            << row.what << " U+" << std::hex << static_cast<unsigned>(row.code);
}

}  // namespace
}  // namespace charweld
