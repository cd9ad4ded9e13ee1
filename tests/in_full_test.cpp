/*
 * Drives os::write_in_full with a scripted writer and checks, row by row, the count and error it
 * returns and the offset it hands the writer at each call. The writer records that offset, then
 * answers with the next result of the row's script.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <vector>

#include "os/in_full.h"

namespace charweld {
namespace {

// Each row: what the writer takes at each call, what comes back, and where each call starts.
TEST(WriteInFull, APartialWriteIsContinuedWhereItStopped)
{
    struct Row {
        const char* name;
        std::size_t count;
        std::vector<os::Result<std::size_t>> takes;
        os::Result<std::size_t> expected;
        std::vector<std::size_t> starts;
    };
    const Row rows[] = {
        {"all at once", 10, {{10, 0}}, {10, 0}, {0}},
        {"in parts", 10, {{3, 0}, {4, 0}, {3, 0}}, {10, 0}, {0, 3, 7}},
        {"a refusal part way", 10, {{4, 0}, {0, EIO}}, {4, EIO}, {0, 4}},
        {"a refusal at once", 10, {{0, ENOSPC}}, {0, ENOSPC}, {0}},
        {"nothing taken part way", 10, {{6, 0}, {0, 0}}, {6, 0}, {0, 6}},
        {"nothing to write", 0, {}, {0, 0}, {}},
    };
    for (const Row& row : rows) {
        std::vector<std::size_t> starts;
        auto result = os::write_in_full(row.count, [&](std::size_t done) {
            starts.push_back(done);
            // Past the end of the script the writer answers EFAULT, so one call too many fails the
            // checks on error and starts instead of reading beyond takes.
            return starts.size() <= row.takes.size() ? row.takes[starts.size() - 1]
                                                     : os::Result<std::size_t>{0, EFAULT};
        });
        EXPECT_EQ(result.value, row.expected.value) << row.name;
        EXPECT_EQ(result.error, row.expected.error) << row.name;
        EXPECT_EQ(starts, row.starts) << row.name;
    }
}

}  // namespace
}  // namespace charweld
