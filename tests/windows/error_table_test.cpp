#include <gtest/gtest.h>

#include "os/host.h"

namespace charweld {
namespace {

using os::Operation;

int number_for(int error, Operation operation)
{
    return entry_of(os::this_host().files.failure_for(error, operation)).number;
}

// Windows error codes by number, as GetLastError gives them, and the failure numbers each
// means: for the source's opening, the destination's opening, creation and reopening, and a
// transfer; the Windows table of docs/errors.md. A cell of 0 is no failure: the destination is
// missing and is created.
TEST(WindowsErrors, EachCodeMeansItsFailureAtEachStep)
{
    struct Row {
        int error;
        int open_source;
        int open_destination, create_destination, reopen_destination;
        int transfer;
    };
    const Row rows[] = {
        {2, 53, 0, 76, 53, 57},      // file not found
        {3, 76, 76, 76, 76, 75},     // path not found
        {5, 75, 75, 75, 75, 75},     // access denied
        {32, 70, 70, 70, 70, 70},    // sharing violation
        {33, 70, 70, 70, 70, 70},    // lock violation
        {19, 70, 70, 70, 70, 70},    // write protected
        {21, 71, 71, 71, 71, 71},    // not ready
        {15, 68, 68, 68, 68, 68},    // no such drive
        {20, 68, 68, 68, 68, 68},    // no such unit
        {55, 68, 68, 68, 68, 68},    // the device does not exist
        {6, 68, 68, 68, 68, 75},     // invalid handle: CON without a console
        {23, 57, 57, 57, 57, 57},    // CRC
        {25, 57, 57, 57, 57, 57},    // seek
        {27, 57, 57, 57, 57, 57},    // sector not found
        {30, 57, 57, 57, 57, 57},    // read fault
        {29, 25, 25, 25, 25, 25},    // write fault
        {1785, 72, 72, 72, 72, 72},  // unrecognised media
        {26, 72, 72, 72, 72, 72},    // not a DOS disk
        {39, 61, 61, 67, 61, 61},    // disk full
        {112, 61, 61, 67, 61, 61},   // disk full
        {4, 75, 67, 67, 67, 75},     // too many open files
        {123, 64, 64, 64, 64, 64},   // bad name
        {161, 64, 64, 64, 64, 64},   // bad path name
        {206, 64, 64, 64, 64, 64},   // name too long
        {8, 7, 7, 7, 7, 7},          // not enough memory
        {14, 7, 7, 7, 7, 7},         // out of memory
        // Anything else.
        {1, 75, 67, 67, 67, 75},
        {87, 75, 67, 67, 67, 75},
        {1117, 75, 67, 67, 67, 75},
    };
    os::Files& host = os::this_host().files;
    const Operation operations[] = {Operation::open_source, Operation::open_destination,
        Operation::create_destination, Operation::reopen_destination, Operation::transfer};
    for (const Row& row : rows) {
        const int cells[] = {row.open_source, row.open_destination, row.create_destination,
            row.reopen_destination, row.transfer};
        for (std::size_t i = 0; i < std::size(cells); ++i) {
            if (cells[i] == 0) {
                EXPECT_TRUE(host.is_missing(row.error)) << row.error << " at operation " << i;
            } else {
                EXPECT_EQ(number_for(row.error, operations[i]), cells[i])
                    << row.error << " at operation " << i;
            }
        }
    }
}

// Only a destination that is not there is created: not one whose directory is missing.
TEST(WindowsErrors, MissingFiles)
{
    os::Files& host = os::this_host().files;
    EXPECT_TRUE(host.is_missing(2));
    for (int error : {3, 5, 15, 32})
        EXPECT_FALSE(host.is_missing(error)) << error;
}

}  // namespace
}  // namespace charweld
