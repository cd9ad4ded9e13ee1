#include <gtest/gtest.h>

#include "fault_host.h"
#include "front/console.h"

namespace charweld {
namespace {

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

// A system whose standard descriptors are a terminal of 40 columns (none with `terminal` false).
struct TerminalSystem : test::FaultSystem, test::TestTerminals {
    TerminalSystem() { width = 40; }
};

// A console over `system` as the run makes it: on the host of that system, probed.
struct ProbedConsole {
    ProbedConsole(os::posix::System& system, os::posix::Terminals& terminals)
        : host(system, terminals, os::posix::Terminal::AtEnd::restore)
    {
        console.probe_console();
    }
    explicit ProbedConsole(TerminalSystem& system) : ProbedConsole(system, system) { }
    explicit ProbedConsole(os::posix::System& system) : ProbedConsole(system, os::posix::no_terminals()) { }
    os::posix::PosixHost host;
    Console console{host.terminal};
};

TEST(Console, OnATerminalControlBytesShowAsQuestionMarksAndTheCursorWraps)
{
    TerminalSystem system;
    ProbedConsole probed(system);
    Console& console = probed.console;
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

// Which bytes of a name form a UTF-8 character, as the README's rule for a terminal shows them:
// a well-formed character other than U+0080 to U+009F is sent as it is and takes its columns; of
// anything else each byte stands alone, and a byte 0x80 to 0x9F (or below 0x20, or 0x7F) shows
// as '?', any other as it is. Each text stands between two letters, one column each.
TEST(Console, OnATerminalOnlyWellFormedUtf8IsShownAsACharacter)
{
    struct Row {
        const char* what;
        std::string text;
        std::string shown;
        unsigned columns;
    };
    const Row rows[] = {
        // Well-formed, at the edges of each length.
        {"U+00A0, the first after the C1 controls", "\xc2\xa0", "\xc2\xa0", 1},
        {"U+07FF, the last of two bytes", "\xdf\xbf", "\xdf\xbf", 1},
        {"U+0800, the first of three", "\xe0\xa0\x80", "\xe0\xa0\x80", 1},
        {"U+D7FF, just below the surrogates", "\xed\x9f\xbf", "\xed\x9f\xbf", 1},
        {"U+E000, just above them", "\xee\x80\x80", "\xee\x80\x80", 1},
        {"U+FFFD", "\xef\xbf\xbd", "\xef\xbf\xbd", 1},
        {"U+10000, the first of four", "\xf0\x90\x80\x80", "\xf0\x90\x80\x80", 1},
        {"U+10FFFF, the last code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf", 1},
        {"U+4E00, wide", "\xe4\xb8\x80", "\xe4\xb8\x80", 2},
        // C1 controls as characters: one '?' each.
        {"U+0080", "\xc2\x80", "?", 1},
        {"U+009F", "\xc2\x9f", "?", 1},
        {"U+0085 twice", "\xc2\x85\xc2\x85", "??", 2},
        // Overlong forms: no character, each byte alone.
        {"overlong NUL in two bytes", "\xc0\x80", "\xc0?", 2},
        {"overlong '/' in two bytes", "\xc1\xaf", "\xc1\xaf", 2},
        {"overlong U+009B in two bytes", "\xc1\x9b", "\xc1?", 2},
        {"overlong U+07FF in three bytes", "\xe0\x9f\xbf", "\xe0?\xbf", 3},
        {"overlong NUL in three bytes", "\xe0\x80\x80", "\xe0??", 3},
        {"overlong U+FFFF in four bytes", "\xf0\x8f\xbf\xbf", "\xf0?\xbf\xbf", 4},
        {"overlong U+009B in four bytes", "\xf0\x80\x82\x9b", "\xf0???", 4},
        // Surrogates, encoded alone or as a pair: no character.
        {"U+D800", "\xed\xa0\x80", "\xed\xa0?", 3},
        {"U+DFFF", "\xed\xbf\xbf", "\xed\xbf\xbf", 3},
        {"a surrogate pair", "\xed\xa0\xbd\xed\xb8\x80", "\xed\xa0\xbd\xed\xb8?", 6},
        // Past U+10FFFF, and leads that begin nothing.
        {"U+110000", "\xf4\x90\x80\x80", "\xf4???", 4},
        {"a lead F5", "\xf5\x80\x80\x80", "\xf5???", 4},
        {"a lead F8 of a five-byte form", "\xf8\x88\x80\x80\x80", "\xf8????", 5},
        {"FF", "\xff", "\xff", 1},
        // Truncated: a lead without all its continuation bytes.
        {"a lead C3 alone", "\xc3", "\xc3", 1},
        {"a lead E4 and one of two", "\xe4\xb8", "\xe4\xb8", 2},
        {"a lead F4 and two of three", "\xf4\x8f\xbf", "\xf4?\xbf", 3},
        {"a lead E2 and one of two", "\xe2\x82", "\xe2?", 2},
        {"a lead F0 and two of three", "\xf0\x9f\x98", "\xf0??", 3},
        {"a lead cut short by a letter", "\xe2\x82x", "\xe2?x", 3},
        {"a lead cut short by a control", "\xc3\x1b", "\xc3?", 2},
        // Continuation bytes alone.
        {"a lone 0x80", "\x80", "?", 1},
        {"a lone 0xBF", "\xbf", "\xbf", 1},
        {"a continuation byte after a whole character", "\xc3\xa9\x9b", "\xc3\xa9?", 2},
    };
    for (const Row& row : rows) {
        TerminalSystem system;
        ProbedConsole probed(system);
        Console& console = probed.console;
        console.print_text("a" + row.text + "b");
        console.flush();
        EXPECT_EQ(system.output, "a" + row.shown + "b") << row.what;
        // At column row.columns + 3 of the terminal's 40.
        EXPECT_EQ(columns_left(console, system.output), 38 - row.columns) << row.what;
    }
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
        ProbedConsole probed(system);
        Console& console = probed.console;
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
    ProbedConsole probed(system);
    Console& console = probed.console;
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
    ProbedConsole probed(system);
    Console& console = probed.console;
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
