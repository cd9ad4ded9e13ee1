#include <gtest/gtest.h>

#include "base/display_width.h"
#include "fault_host.h"
#include "front/console.h"

namespace charweld {
namespace {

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
        {0, 81, 80, false},   // an empty text always fits
        {1, 81, 80, true},    // past the width
        {1, 200, 80, true},
        {40, 1, 40, false},
        {41, 2, 40, true},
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
        {0xD7B0, 1, "Hangul jamo extended B"},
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

// How many columns the line the console writes on has left, as its fit rule shows them: the
// widest text of plain letters that a copy of the console still puts on that line; 0 at the
// start of a line, where any text goes. What the copies write is taken back from `output`.
unsigned columns_left(const Console& console, std::string& output)
{
    std::size_t before = output.size();
    auto written = [&](unsigned width) {
        Console copy(console);
        copy.print_text(std::string(width, 'x'));
        copy.flush();
        std::size_t count = output.size() - before;
        output.resize(before);
        return count - width;  // what was waiting, and a line end put before the text
    };
    std::size_t waiting = written(1);  // a text of one column always goes on the line
    for (unsigned width = 2; width <= 1000; ++width)
        if (written(width) > waiting)
            return width - 1;
    return 0;
}

class TerminalSystem : public test::FaultSystem {
public:
    bool terminal = true;
    os::Result<bool> isatty(int) override { return {terminal, 0}; }
    os::Result<struct winsize> window_size(int) override
    {
        struct winsize size { };
        size.ws_col = 40;
        return {size, 0};
    }
};

TEST(Console, OnATerminalControlBytesShowAsQuestionMarksAndTheCursorWraps)
{
    TerminalSystem system;
    os::posix::PosixHost host(system, os::posix::PosixHost::AtEnd::restore);
    Console console(host);
    console.probe_console();
    Console after_a_letter(console);
    after_a_letter.print_text("a");
    EXPECT_EQ(columns_left(after_a_letter, system.output), 39U);  // 40 columns
    console.clear_screen();
    console.print_text(std::string("a\x1b[2Jb\n\x7f", 8));
    console.flush();
    EXPECT_EQ(system.output, std::string("\x1b[H\x1b[2J") + "a?[2Jb??");
    console.print_text(std::string(32, 'x'));  // ends exactly at the last column, wraps
    EXPECT_EQ(columns_left(console, system.output), 0U);
    console.print_line("y");
    EXPECT_EQ(system.output.substr(system.output.size() - 3), "y\r\n");

    // C1 controls too, as bytes outside a character (0x80 to 0x9F) or as the characters
    // U+0080 to U+009F; other characters, and bytes that begin none, are shown as they are.
    std::size_t before = system.output.size();
    console.print_text("\xc2\x9b"
                       "2J\x9b"
                       "2J\xc2\x85\xc3\xa9\xe2\x80\x99\xe9\xc2\xa0\xc2");
    console.flush();
    EXPECT_EQ(system.output.substr(before), "?2J?2J?\xc3\xa9\xe2\x80\x99\xe9\xc2\xa0\xc2");
}

// On a terminal a text takes the columns the terminal gives it; redirected, one per byte. On
// the terminal of 40 columns the progress line's first item leaves 21.
TEST(Console, TheFitRuleCountsColumnsOnATerminalAndBytesWhenRedirected)
{
    auto times = [](const std::string& piece, int count) {
        std::string text;
        for (int i = 0; i < count; ++i)
            text += piece;
        return text;
    };
    const std::string wide = "\xe5\xad\x97", precomposed = "\xc3\xa9", combining = "e\xcc\x81",
                      emoji = "\xf0\x9f\x98\x80";
    struct Row {
        std::string name;
        bool terminal;
        bool new_line;
    };
    const Row rows[] = {
        {std::string(21, 'a'), true, false}, {std::string(22, 'a'), true, true},
        {times(wide, 10) + "a", true, false},  // 21 columns, 31 bytes
        {times(wide, 11), true, true}, {times(emoji, 10) + "a", true, false}, {times(emoji, 11), true, true},
        {times(precomposed, 21), true, false}, {times(precomposed, 22), true, true},
        {times(combining, 21), true, false},  // 21 columns, 63 bytes
        {times(combining, 22), true, true},
        {std::string(20, 'a') + "\x1b", true, false},  // a control shows as one '?'
        {std::string(20, 'a') + "\xc2\x9b", true, false},
        // Redirected, with no terminal to tell a width: 61 of 80 left, counted in bytes.
        {times(precomposed, 30) + "a", false, false}, {times(precomposed, 31), false, true},
        {times(combining, 20) + "a", false, false},
        {times(combining, 21), false, true},  // 21 columns, but 63 bytes
    };
    for (const Row& row : rows) {
        TerminalSystem system;
        system.terminal = row.terminal;
        os::posix::PosixHost host(system, os::posix::PosixHost::AtEnd::restore);
        Console console(host);
        console.probe_console();
        console.print_text(std::string(19, '-'));
        console.print_text(row.name);
        console.flush();
        EXPECT_EQ(system.output.find("\r\n") != std::string::npos, row.new_line)
            << (row.terminal ? "terminal: " : "redirected: ") << row.name;
    }
}

// The cursor as the terminal moves it: a wide character that finds one column left goes whole
// to the next line, and a combining mark moves nothing.
TEST(Console, OnATerminalTheColumnFollowsWideCharactersAcrossTheLineEnd)
{
    TerminalSystem system;
    os::posix::PosixHost host(system, os::posix::PosixHost::AtEnd::restore);
    Console console(host);
    console.probe_console();
    console.print_text(std::string(39, 'a'));
    EXPECT_EQ(columns_left(console, system.output), 1U);
    console.print_text("e\xcc\x81");  // at the start of the next line, after the wrap
    EXPECT_EQ(columns_left(console, system.output), 0U);
    console.print_text("\xcc\x81");
    EXPECT_EQ(columns_left(console, system.output), 0U);
    console.print_line("");
    console.print_text("a");
    console.print_text(std::string(41, 'b') + "\xe5\xad\x97");  // on a line of its own, 41 + 2
    EXPECT_EQ(columns_left(console, system.output), 37U);       // at column 4
    console.print_line("");
    console.print_text(std::string(39, 'c') + "\xe5\xad\x97");  // one column left: wraps whole
    EXPECT_EQ(columns_left(console, system.output), 38U);       // at column 3
}

TEST(Console, RedirectedOutputGetsNoClearAndTranslatedLineEnds)
{
    test::FaultSystem system;
    os::posix::PosixHost host(system, os::posix::PosixHost::AtEnd::restore);
    Console console(host);
    console.probe_console();
    Console after_a_letter(console);
    after_a_letter.print_text("a");
    EXPECT_EQ(columns_left(after_a_letter, system.output), 79U);  // 80 columns
    console.clear_screen();
    console.print_text(std::string("a\rb\nc\0d\x1b\x9b\xc2\x85", 11));
    console.flush();
    EXPECT_EQ(system.output, std::string("a\r\nb\r\ncd\x1b\x9b\xc2\x85"));
    EXPECT_EQ(columns_left(console, system.output), 74U);  // at column 7
}

}  // namespace
}  // namespace charweld
