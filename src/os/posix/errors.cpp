/*
 * Turns an errno value, together with the operation that met it, into the failure number the run
 * reports. The knowledge sits in one constant table whose columns follow the field order of Row,
 * so a value put in the wrong column still compiles and only changes what is reported.
 * PosixFiles::failure_for hands its error to failure_for_errno, which passes the table to the
 * look_up template shared between hosts. The row with error 0 has to stay last, since look_up
 * falls back on position and not on that zero: a new error goes above it. Where
 * CHARWELD_HAVE_MEDIUM_ERRORS is off, the two medium rows drop out and such errors get the
 * fallback.
 */
#include "os/posix/errors.h"

#include <cerrno>

#include "os/host_errors.h"
#include "os/posix/features.h"

namespace charweld::os {
namespace {

using enum Failure;

// clang-format off
constexpr Row errno_table[] = {
    // errno        source: open            destination: open / create / reopen                                    transfer
    // A source that is missing (its directory there: else ENOTDIR, see PosixFiles::open) is not
    // found; a destination that is missing is created.
    {ENOENT,       file_not_found,         path_not_found,         path_not_found,         file_not_found,         device_io_error},
    {ENOTDIR,      path_not_found,         path_not_found,         path_not_found,         path_not_found,         path_file_access_error},
    {ELOOP,        path_not_found,         path_not_found,         path_not_found,         path_not_found,         path_file_access_error},
    {EACCES,       path_file_access_error, path_file_access_error, path_file_access_error, path_file_access_error, path_file_access_error},
    {EPERM,        path_file_access_error, path_file_access_error, path_file_access_error, path_file_access_error, path_file_access_error},
    {EISDIR,       path_file_access_error, path_file_access_error, path_file_access_error, path_file_access_error, path_file_access_error},
    {EBADF,        path_file_access_error, path_file_access_error, path_file_access_error, path_file_access_error, path_file_access_error},
    {EINVAL,       path_file_access_error, path_file_access_error, path_file_access_error, path_file_access_error, path_file_access_error},
    {EROFS,        permission_denied,      permission_denied,      permission_denied,      permission_denied,      permission_denied},
    {ETXTBSY,      permission_denied,      permission_denied,      permission_denied,      permission_denied,      permission_denied},
    {EBUSY,        permission_denied,      permission_denied,      permission_denied,      permission_denied,      permission_denied},
    {EWOULDBLOCK,  permission_denied,      permission_denied,      permission_denied,      permission_denied,      permission_denied},
    {EDEADLK,      permission_denied,      permission_denied,      permission_denied,      permission_denied,      permission_denied},
    {ENOSPC,       too_many_files,         too_many_files,         too_many_files,         too_many_files,         disk_full},
    {EDQUOT,       too_many_files,         too_many_files,         too_many_files,         too_many_files,         disk_full},
    {EFBIG,        bad_record_number,      bad_record_number,      disk_full,              bad_record_number,      disk_full},
    {EOVERFLOW,    bad_record_number,      bad_record_number,      bad_record_number,      bad_record_number,      bad_record_number},
    {EIO,          device_io_error,        device_io_error,        device_io_error,        device_io_error,        device_io_error},
    {ENXIO,        device_unavailable,     device_unavailable,     device_unavailable,     device_unavailable,     device_unavailable},
    {ENODEV,       device_unavailable,     device_unavailable,     device_unavailable,     device_unavailable,     device_unavailable},
#if CHARWELD_HAVE_MEDIUM_ERRORS
    {ENOMEDIUM,    disk_not_ready,         disk_not_ready,         disk_not_ready,         disk_not_ready,         disk_not_ready},
    {EMEDIUMTYPE,  disk_media_error,       disk_media_error,       disk_media_error,       disk_media_error,       disk_media_error},
#endif
    {EMFILE,       path_file_access_error, too_many_files,         too_many_files,         too_many_files,         path_file_access_error},
    {ENFILE,       path_file_access_error, too_many_files,         too_many_files,         too_many_files,         path_file_access_error},
    {ENAMETOOLONG, bad_file_name,          bad_file_name,          bad_file_name,          bad_file_name,          bad_file_name},
    {ENOMEM,       out_of_memory,          out_of_memory,          out_of_memory,          out_of_memory,          out_of_memory},
    // Any other refusal.
    {0,            path_file_access_error, too_many_files,         too_many_files,         too_many_files,         path_file_access_error},
};
// clang-format on

}  // namespace

// Takes the error as an argument and never reads the global errno, so a later call that changes
// errno cannot alter the answer. It has no result for success: 0 matches the last row and comes
// back as a failure too, so ask only after a call has failed. The operation matters as much as the
// error: ENOSPC is too_many_files in an opening but disk_full in a transfer.
Failure failure_for_errno(int error, Operation operation)
{
    // The row count is deduced from the array, so the fallback stays the last row as the table
    // grows. The scan does not stop at a match: of two rows with equal numbers the later wins.
    // EFBIG with create_destination, for example, finds its own row and gives disk_full, while
    // ENOTSUP, which has no row, gives too_many_files there.
    return look_up(errno_table, error, operation);
}

}  // namespace charweld::os
