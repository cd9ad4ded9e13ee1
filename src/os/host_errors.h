// The shape of a host's table from its error codes to failure numbers: one row per error, a
// failure for each of the four openings and one for the transfer, the last row for any other.
// Each host keeps its own table beside it (os/posix/errors.cpp, os/windows/errors.cpp).
#pragma once

#include <cstddef>

#include "base/failure.h"
#include "os/host.h"

namespace charweld::os {

struct Row {
    int error;
    Failure open_source;
    Failure open_destination;
    Failure create_destination;
    Failure reopen_destination;
    Failure transfer;  // reading, writing, truncating, closing or the stat of an open file
};

// The failure `error` means for the operation: its row's, or the last row's for an error
// the table does not list.
template <std::size_t rows> Failure look_up(const Row (&table)[rows], int error, Operation operation)
{
    const Row* row = &table[rows - 1];
    for (const Row& candidate : table)
        if (candidate.error == error)
            row = &candidate;

    switch (operation) {
    case Operation::open_source:
        return row->open_source;
    case Operation::open_destination:
        return row->open_destination;
    case Operation::create_destination:
        return row->create_destination;
    case Operation::reopen_destination:
        return row->reopen_destination;
    case Operation::transfer:
        break;
    }
    return row->transfer;
}

}  // namespace charweld::os
