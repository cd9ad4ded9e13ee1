#include <gtest/gtest.h>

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

class TerminalSystem : public test::FaultSystem {
public:
    os::Result<bool> isatty(int) override { return {true, 0}; }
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
    os::posix::PosixHost host(system);
    Console console(host);
    console.probe_console();
    EXPECT_EQ(console.line_width(), 40U);
    console.clear_screen();
    console.print_text(std::string("a\x1b[2Jb\n\x7f", 8));
    console.flush();
    EXPECT_EQ(system.output, std::string("\x1b[H\x1b[2J") + "a?[2Jb??");
    console.print_text(std::string(32, 'x'));  // ends exactly at the last column, wraps
    EXPECT_EQ(console.column(), 1U);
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

TEST(Console, RedirectedOutputGetsNoClearAndTranslatedLineEnds)
{
    test::FaultSystem system;
    os::posix::PosixHost host(system);
    Console console(host);
    console.probe_console();
    EXPECT_EQ(console.line_width(), 80U);
    console.clear_screen();
    console.print_text(std::string("a\rb\nc\0d\x1b\x9b\xc2\x85", 11));
    console.flush();
    EXPECT_EQ(system.output, std::string("a\r\nb\r\ncd\x1b\x9b\xc2\x85"));
    EXPECT_EQ(console.column(), 7U);
}

}  // namespace
}  // namespace charweld
