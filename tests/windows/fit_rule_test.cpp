#include <gtest/gtest.h>

#include "front/console.h"

namespace charweld {
namespace {

// A text goes on the current line when it fits in what is left of it, or when the line is
// still empty (a text is never broken); otherwise it starts a new line.
TEST(FitRule, ATextMovesToANewLineOnlyWhenItDoesNotFitBehindWhatIsThere)
{
    struct Row {
        std::size_t length;
        unsigned column;
        unsigned width;
        bool new_line;
    };
    const Row rows[] = {
        {10, 1, 80, false},   // an empty line takes anything
        {200, 1, 80, false},  // even what is longer than the line
        {0, 50, 80, false},
        {30, 51, 80, false},  // 50 used, 30 left: it just fits
        {31, 51, 80, true},
        {1, 80, 80, false},  // the last column
        {2, 80, 80, true},
        {1, 81, 80, true},  // the line is already full
        {5, 2, 4, true},
    };
    for (const Row& row : rows)
        EXPECT_EQ(needs_line_end(row.length, row.column, row.width), row.new_line)
            << row.length << " at column " << row.column << " of " << row.width;
}

}  // namespace
}  // namespace charweld
