/*
 * Translates a host's error number into one of the program's Failure values, and the answer
 * depends on the operation that was under way as well as on the number. The preprocessor keeps one
 * constant table and one public function for the platform being built: Win32 codes under _WIN32,
 * errno values elsewhere. Either function hands its table to look_up, which picks a row by the
 * error and then a column by the operation. Nothing is stored between calls and the tables are
 * constexpr, so calls may come in any order. A number without a row still gets an answer, from the
 * last row.
 */
#include "os/host_errors.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>

#include "os/posix/features.h"
#endif

namespace charweld::os {
namespace {

// One line of a table: an error number followed by its failure for each operation. The tables fill
// it by position, and since the seven failures share one type, the compiler would accept two
// swapped columns without complaint. Reordering or inserting a field here therefore means changing
// each row of both tables and the column headings above them in the same way.
struct Row {
    // The number compared with the caller's error. The last row holds 0 here, but it serves as the
    // fallback through its position, not through this value; a caller passing 0 ends up on the
    // same row by either route.
    int error;
    // In both tables this differs from reopen_source in one row only, the one for a file that is
    // not there: path_not_found here, file_not_found on reopening.
    Failure open_source;
    // Departs from open_source only where space or size runs out. On Windows, ERROR_DISK_FULL
    // gives too_many_files here and disk_full for open_source; with errno, EFBIG gives disk_full
    // here and bad_record_number there.
    Failure create_source;
    Failure reopen_source;
    // Matches open_source except when open files run out and in the last row: EMFILE, for example,
    // is too_many_files here but path_file_access_error for a source. An unlisted error is split
    // between source and destination in the same way.
    Failure open_destination;
    Failure create_destination;
    Failure reopen_destination;
    // Kept apart from the openings because the same number can mean something else once a file is
    // open: ENOSPC is too_many_files in all six opening columns, but disk_full here.
    Failure transfer;  // reading, writing, cutting, closing or examining an open file
};

using enum Failure;

#ifdef _WIN32
// clang-format off
constexpr Row windows_table[] = {
    // error                       source: open / create / reopen                           destination: open / create / reopen                        transfer
    {ERROR_FILE_NOT_FOUND,         path_not_found,         path_not_found,         file_not_found,         path_not_found,  path_not_found,  file_not_found,  path_file_access_error},
    {ERROR_PATH_NOT_FOUND,         path_not_found,         path_not_found,         path_not_found,         path_not_found,  path_not_found,  path_not_found,  path_not_found},
    {ERROR_ACCESS_DENIED,          path_file_access_error, path_file_access_error, path_file_access_error, path_file_access_error, path_file_access_error, path_file_access_error, path_file_access_error},
    {ERROR_SHARING_VIOLATION,      permission_denied,      permission_denied,      permission_denied,      permission_denied, permission_denied, permission_denied, permission_denied},
    {ERROR_LOCK_VIOLATION,         permission_denied,      permission_denied,      permission_denied,      permission_denied, permission_denied, permission_denied, permission_denied},
    {ERROR_WRITE_PROTECT,          permission_denied,      permission_denied,      permission_denied,      permission_denied, permission_denied, permission_denied, permission_denied},
    {ERROR_NOT_READY,              disk_not_ready,         disk_not_ready,         disk_not_ready,         disk_not_ready,  disk_not_ready,  disk_not_ready,  disk_not_ready},
    {ERROR_INVALID_DRIVE,          device_unavailable,     device_unavailable,     device_unavailable,     device_unavailable, device_unavailable, device_unavailable, device_unavailable},
    {ERROR_BAD_UNIT,               device_unavailable,     device_unavailable,     device_unavailable,     device_unavailable, device_unavailable, device_unavailable, device_unavailable},
    {ERROR_DEV_NOT_EXIST,          device_unavailable,     device_unavailable,     device_unavailable,     device_unavailable, device_unavailable, device_unavailable, device_unavailable},
    // CON where there is no console: the device is not there.
    {ERROR_INVALID_HANDLE,         device_unavailable,     device_unavailable,     device_unavailable,     device_unavailable, device_unavailable, device_unavailable, path_file_access_error},
    {ERROR_CRC,                    device_io_error,        device_io_error,        device_io_error,        device_io_error, device_io_error, device_io_error, device_io_error},
    {ERROR_SEEK,                   device_io_error,        device_io_error,        device_io_error,        device_io_error, device_io_error, device_io_error, device_io_error},
    {ERROR_SECTOR_NOT_FOUND,       device_io_error,        device_io_error,        device_io_error,        device_io_error, device_io_error, device_io_error, device_io_error},
    {ERROR_READ_FAULT,             device_io_error,        device_io_error,        device_io_error,        device_io_error, device_io_error, device_io_error, device_io_error},
    {ERROR_WRITE_FAULT,            device_fault,           device_fault,           device_fault,           device_fault,    device_fault,    device_fault,    device_fault},
    {ERROR_UNRECOGNIZED_MEDIA,     disk_media_error,       disk_media_error,       disk_media_error,       disk_media_error, disk_media_error, disk_media_error, disk_media_error},
    {ERROR_NOT_DOS_DISK,           disk_media_error,       disk_media_error,       disk_media_error,       disk_media_error, disk_media_error, disk_media_error, disk_media_error},
    {ERROR_HANDLE_DISK_FULL,       disk_full,              too_many_files,         disk_full,              disk_full,       too_many_files,  disk_full,       disk_full},
    {ERROR_DISK_FULL,              disk_full,              too_many_files,         disk_full,              disk_full,       too_many_files,  disk_full,       disk_full},
    {ERROR_TOO_MANY_OPEN_FILES,    path_file_access_error, path_file_access_error, path_file_access_error, too_many_files,  too_many_files,  too_many_files,  path_file_access_error},
    {ERROR_INVALID_NAME,           bad_file_name,          bad_file_name,          bad_file_name,          bad_file_name,   bad_file_name,   bad_file_name,   bad_file_name},
    {ERROR_BAD_PATHNAME,           bad_file_name,          bad_file_name,          bad_file_name,          bad_file_name,   bad_file_name,   bad_file_name,   bad_file_name},
    {ERROR_FILENAME_EXCED_RANGE,   bad_file_name,          bad_file_name,          bad_file_name,          bad_file_name,   bad_file_name,   bad_file_name,   bad_file_name},
    {ERROR_NOT_ENOUGH_MEMORY,      out_of_memory,          out_of_memory,          out_of_memory,          out_of_memory,   out_of_memory,   out_of_memory,   out_of_memory},
    {ERROR_OUTOFMEMORY,            out_of_memory,          out_of_memory,          out_of_memory,          out_of_memory,   out_of_memory,   out_of_memory,   out_of_memory},
    // Any other refusal.
    {0,                            path_file_access_error, path_file_access_error, path_file_access_error, too_many_files,  too_many_files,  too_many_files,  path_file_access_error},
};
// clang-format on
#else
// clang-format off
constexpr Row errno_table[] = {
    // errno        source: open / create / reopen                           destination: open / create / reopen                        transfer
    {ENOENT,       path_not_found,         path_not_found,         file_not_found,         path_not_found,  path_not_found,  file_not_found,  device_io_error},
    {ENOTDIR,      path_not_found,         path_not_found,         path_not_found,         path_not_found,  path_not_found,  path_not_found,  path_file_access_error},
    {ELOOP,        path_not_found,         path_not_found,         path_not_found,         path_not_found,  path_not_found,  path_not_found,  path_file_access_error},
    {EACCES,       path_file_access_error, path_file_access_error, path_file_access_error, path_file_access_error, path_file_access_error, path_file_access_error, path_file_access_error},
    {EPERM,        path_file_access_error, path_file_access_error, path_file_access_error, path_file_access_error, path_file_access_error, path_file_access_error, path_file_access_error},
    {EISDIR,       path_file_access_error, path_file_access_error, path_file_access_error, path_file_access_error, path_file_access_error, path_file_access_error, path_file_access_error},
    {EBADF,        path_file_access_error, path_file_access_error, path_file_access_error, path_file_access_error, path_file_access_error, path_file_access_error, path_file_access_error},
    {EINVAL,       path_file_access_error, path_file_access_error, path_file_access_error, path_file_access_error, path_file_access_error, path_file_access_error, path_file_access_error},
    {EROFS,        permission_denied,      permission_denied,      permission_denied,      permission_denied, permission_denied, permission_denied, permission_denied},
    {ETXTBSY,      permission_denied,      permission_denied,      permission_denied,      permission_denied, permission_denied, permission_denied, permission_denied},
    {EBUSY,        permission_denied,      permission_denied,      permission_denied,      permission_denied, permission_denied, permission_denied, permission_denied},
    {EWOULDBLOCK,  permission_denied,      permission_denied,      permission_denied,      permission_denied, permission_denied, permission_denied, permission_denied},
    {EDEADLK,      permission_denied,      permission_denied,      permission_denied,      permission_denied, permission_denied, permission_denied, permission_denied},
    {ENOSPC,       too_many_files,         too_many_files,         too_many_files,         too_many_files,  too_many_files,  too_many_files,  disk_full},
    {EDQUOT,       too_many_files,         too_many_files,         too_many_files,         too_many_files,  too_many_files,  too_many_files,  disk_full},
    {EFBIG,        bad_record_number,      disk_full,              bad_record_number,      bad_record_number, disk_full,     bad_record_number, disk_full},
    {EOVERFLOW,    bad_record_number,      bad_record_number,      bad_record_number,      bad_record_number, bad_record_number, bad_record_number, bad_record_number},
    {EIO,          device_io_error,        device_io_error,        device_io_error,        device_io_error, device_io_error, device_io_error, device_io_error},
    {ENXIO,        device_unavailable,     device_unavailable,     device_unavailable,     device_unavailable, device_unavailable, device_unavailable, device_unavailable},
    {ENODEV,       device_unavailable,     device_unavailable,     device_unavailable,     device_unavailable, device_unavailable, device_unavailable, device_unavailable},
#if CHARWELD_HAVE_MEDIUM_ERRORS
    {ENOMEDIUM,    disk_not_ready,         disk_not_ready,         disk_not_ready,         disk_not_ready,  disk_not_ready,  disk_not_ready,  disk_not_ready},
    {EMEDIUMTYPE,  disk_media_error,       disk_media_error,       disk_media_error,       disk_media_error, disk_media_error, disk_media_error, disk_media_error},
#endif
    {EMFILE,       path_file_access_error, path_file_access_error, path_file_access_error, too_many_files,  too_many_files,  too_many_files,  path_file_access_error},
    {ENFILE,       path_file_access_error, path_file_access_error, path_file_access_error, too_many_files,  too_many_files,  too_many_files,  path_file_access_error},
    {ENAMETOOLONG, bad_file_name,          bad_file_name,          bad_file_name,          bad_file_name,   bad_file_name,   bad_file_name,   bad_file_name},
    {ENOMEM,       out_of_memory,          out_of_memory,          out_of_memory,          out_of_memory,   out_of_memory,   out_of_memory,   out_of_memory},
    // Any other refusal.
    {0,            path_file_access_error, path_file_access_error, path_file_access_error, too_many_files,  too_many_files,  too_many_files,  path_file_access_error},
};
// clang-format on
#endif

// Taking the table by reference to an array keeps its length in the type, so rows is deduced and
// follows the table when rows are added or left out by the preprocessor, as the two medium errors
// can be. An array has at least one element, so rows - 1 cannot wrap round. The one demand on a
// table is that its catch-all row stays at the end; a row appended after it would become the
// fallback for unlisted errors.
template <std::size_t rows> Failure look_up(const Row (&table)[rows], int error, Operation operation)
{
    // Starting on the last row makes it the default: if the scan finds no match, the pointer is
    // simply left there, so it is never null and no separate "not found" case is needed.
    const Row* row = &table[rows - 1];
    // The scan runs to the end instead of stopping at a match, so if two rows carry the same
    // number, the later one decides. This matters for errno names, since a system may give two of
    // them one value, as Linux does with EAGAIN and EWOULDBLOCK. The cost is one pass over a few
    // dozen rows, on the failure path only.
    for (const Row& candidate : table)
        if (candidate.error == error)
            row = &candidate;

    // Chooses the column. There is no default label, so a compiler that warns about unhandled
    // enumerators can point here when Operation gains one; the new operation would otherwise
    // quietly be given the transfer column.
    switch (operation) {
    case Operation::open_source:
        return row->open_source;
    case Operation::create_source:
        return row->create_source;
    case Operation::reopen_source:
        return row->reopen_source;
    case Operation::open_destination:
        return row->open_destination;
    case Operation::create_destination:
        return row->create_destination;
    case Operation::reopen_destination:
        return row->reopen_destination;
    // Leaves the switch rather than returning inside it, so that the function ends in a return on
    // every path, even for a value that matches no case.
    case Operation::transfer:
        break;
    }
    return row->transfer;
}

}  // namespace

#ifdef _WIN32
// Expects a Win32 error code, not an errno value: the two sets overlap numerically with different
// meanings, so a number from the wrong set could match an unrelated row and give a plausible but
// wrong failure.
Failure failure_for_windows_error(int error, Operation operation)
{
    // For example, ERROR_FILE_NOT_FOUND with reopen_destination selects the first row and yields
    // file_not_found; with transfer, the same row yields path_file_access_error.
    return look_up(windows_table, error, operation);
}
#else
// Takes the errno value as a parameter instead of reading the global, so the caller must save it
// before another call can overwrite it.
Failure failure_for_errno(int error, Operation operation)
{
    // For example, EFBIG with create_destination yields disk_full, while with open_destination the
    // same row yields bad_record_number. An errno without a row, used with open_destination,
    // yields too_many_files from the last row.
    return look_up(errno_table, error, operation);
}
#endif

}  // namespace charweld::os
