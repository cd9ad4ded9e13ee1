/*
 * Turns an errno value and the operation that met it into the failure to raise, by a lookup in a
 * constant table with one row per error and one column per phase of work. The row is found first,
 * then the operation picks the column, and last a cell that depends on the file is settled by
 * whether the destination was being opened. No state is kept and no error is left without an
 * answer, since a row for unlisted values stands ready.
 */
#include "mend/host_errors.h"

#include <cerrno>

namespace charweld {
namespace {

// In a row, `by_channel` stands for the failure that depends on the file: 67 "Too many files"
// for the destination, 75 "Path/File access error" for the source.
constexpr Failure by_channel = Failure{0};

// One errno value with its failure in each phase. The table's rows are filled by position, so the
// order of these fields must match its columns.
struct Row {
    int error;
    Failure opening;
    Failure creating;
    // Differs from `opening` for ENOENT alone: a file that vanishes right after its creation gives
    // 53, not 76.
    Failure reopening;
    // Holds no `by_channel`: a transfer does not tell which file it was on, so such a cell would
    // come out as 75 even for the destination.
    Failure transfer;
};

constexpr Failure F53 = Failure::file_not_found;
constexpr Failure F57 = Failure::device_io_error;
constexpr Failure F61 = Failure::disk_full;
constexpr Failure F63 = Failure::bad_record_number;
constexpr Failure F64 = Failure::bad_file_name;
constexpr Failure F67 = Failure::too_many_files;
constexpr Failure F68 = Failure::device_unavailable;
constexpr Failure F70 = Failure::permission_denied;
constexpr Failure F71 = Failure::disk_not_ready;
constexpr Failure F72 = Failure::disk_media_error;
constexpr Failure F75 = Failure::path_file_access_error;
constexpr Failure F76 = Failure::path_not_found;
constexpr Failure F7 = Failure::out_of_memory;

// clang-format off
constexpr Row table[] = {
    //  errno         opening     creating    reopening   transfer
    {ENOENT,        F76,        F76,        F53,        F57},
    {ENOTDIR,       F76,        F76,        F76,        F75},
    {ELOOP,         F76,        F76,        F76,        F75},
    {EACCES,        F75,        F75,        F75,        F75},
    {EPERM,         F75,        F75,        F75,        F75},
    {EISDIR,        F75,        F75,        F75,        F75},
    {EBADF,         F75,        F75,        F75,        F75},
    {EINVAL,        F75,        F75,        F75,        F75},
    {EROFS,         F70,        F70,        F70,        F70},
    {ETXTBSY,       F70,        F70,        F70,        F70},
    {EBUSY,         F70,        F70,        F70,        F70},
    {EWOULDBLOCK,   F70,        F70,        F70,        F70},
    {EDEADLK,       F70,        F70,        F70,        F70},
    {ENOSPC,        F67,        F67,        F67,        F61},
    {EDQUOT,        F67,        F67,        F67,        F61},
    {EFBIG,         F63,        F61,        F63,        F61},
    {EOVERFLOW,     F63,        F63,        F63,        F63},
    {EIO,           F57,        F57,        F57,        F57},
    {ENXIO,         F68,        F68,        F68,        F68},
    {ENODEV,        F68,        F68,        F68,        F68},
    {ENOMEDIUM,     F71,        F71,        F71,        F71},
    {EMEDIUMTYPE,   F72,        F72,        F72,        F72},
    {EMFILE,        by_channel, by_channel, by_channel, F75},
    {ENFILE,        by_channel, by_channel, by_channel, F75},
    {ENAMETOOLONG,  F64,        F64,        F64,        F64},
    {ENOMEM,        F7,         F7,         F7,         F7},
};
// clang-format on

constexpr Row any_other = {0, by_channel, by_channel, by_channel, F75};

bool for_destination(Operation operation)
{
    return operation == Operation::open_destination || operation == Operation::create_destination ||
        operation == Operation::reopen_destination;
}

}  // namespace

// ENOSPC, for example, gives 67 while creating the destination but 61 during a transfer.
Failure failure_for(int error, Operation operation)
{
    // Stays in place when no row matches, an `error` of 0 included: the result is a failure even
    // then.
    const Row* row = &any_other;
    // The search runs to the end of the table, so of two rows with the same errno value the later
    // would win.
    for (const Row& candidate : table)
        if (candidate.error == error)
            row = &candidate;

    // The transfer column is the starting value, which `Operation::transfer` keeps below.
    Failure failure = row->transfer;
    switch (operation) {
    case Operation::open_source:
    case Operation::open_destination:
        failure = row->opening;
        break;
    case Operation::create_source:
    case Operation::create_destination:
        failure = row->creating;
        break;
    case Operation::reopen_source:
    case Operation::reopen_destination:
        failure = row->reopening;
        break;
    case Operation::transfer:
        break;
    }
    // EMFILE ends here as 67 for `open_destination` and as 75 for `open_source`.
    if (failure == by_channel)
        failure = for_destination(operation) ? F67 : F75;
    return failure;
}

}  // namespace charweld
