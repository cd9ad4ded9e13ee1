/*
 * Turns a Windows error code into the failure the program reports, according to what was being
 * done when the call was refused. The knowledge sits in one constant table: a row for each code,
 * and in it one failure for opening the source, three for opening, creating and reopening the
 * destination, and one for the transfer of bytes. The one function hands that table to a lookup
 * declared elsewhere and keeps no state, so calls may come in any order. Codes with no row of
 * their own share the last row, whose answer still depends on the operation.
 */
#include "os/windows/errors.h"

#include <windows.h>

#include "os/host_errors.h"

namespace charweld::os {
namespace {

using enum Failure;

// clang-format off
constexpr Row windows_table[] = {
    // error                       source: open            destination: open / create / reopen                                    transfer
    // A call on an open file that finds it missing is a device error, as on Linux; one that finds
    // no path is any other refusal.
    {ERROR_FILE_NOT_FOUND,         file_not_found,         path_not_found,         path_not_found,         file_not_found,         device_io_error},
    {ERROR_PATH_NOT_FOUND,         path_not_found,         path_not_found,         path_not_found,         path_not_found,         path_file_access_error},
    {ERROR_ACCESS_DENIED,          path_file_access_error, path_file_access_error, path_file_access_error, path_file_access_error, path_file_access_error},
    {ERROR_SHARING_VIOLATION,      permission_denied,      permission_denied,      permission_denied,      permission_denied,      permission_denied},
    {ERROR_LOCK_VIOLATION,         permission_denied,      permission_denied,      permission_denied,      permission_denied,      permission_denied},
    {ERROR_WRITE_PROTECT,          permission_denied,      permission_denied,      permission_denied,      permission_denied,      permission_denied},
    {ERROR_NOT_READY,              disk_not_ready,         disk_not_ready,         disk_not_ready,         disk_not_ready,         disk_not_ready},
    {ERROR_INVALID_DRIVE,          device_unavailable,     device_unavailable,     device_unavailable,     device_unavailable,     device_unavailable},
    {ERROR_BAD_UNIT,               device_unavailable,     device_unavailable,     device_unavailable,     device_unavailable,     device_unavailable},
    {ERROR_DEV_NOT_EXIST,          device_unavailable,     device_unavailable,     device_unavailable,     device_unavailable,     device_unavailable},
    // CON where there is no console: the device is not there.
    {ERROR_INVALID_HANDLE,         device_unavailable,     device_unavailable,     device_unavailable,     device_unavailable,     path_file_access_error},
    {ERROR_CRC,                    device_io_error,        device_io_error,        device_io_error,        device_io_error,        device_io_error},
    {ERROR_SEEK,                   device_io_error,        device_io_error,        device_io_error,        device_io_error,        device_io_error},
    {ERROR_SECTOR_NOT_FOUND,       device_io_error,        device_io_error,        device_io_error,        device_io_error,        device_io_error},
    {ERROR_READ_FAULT,             device_io_error,        device_io_error,        device_io_error,        device_io_error,        device_io_error},
    {ERROR_WRITE_FAULT,            device_fault,           device_fault,           device_fault,           device_fault,           device_fault},
    {ERROR_UNRECOGNIZED_MEDIA,     disk_media_error,       disk_media_error,       disk_media_error,       disk_media_error,       disk_media_error},
    {ERROR_NOT_DOS_DISK,           disk_media_error,       disk_media_error,       disk_media_error,       disk_media_error,       disk_media_error},
    {ERROR_HANDLE_DISK_FULL,       disk_full,              disk_full,              too_many_files,         disk_full,              disk_full},
    {ERROR_DISK_FULL,              disk_full,              disk_full,              too_many_files,         disk_full,              disk_full},
    {ERROR_TOO_MANY_OPEN_FILES,    path_file_access_error, too_many_files,         too_many_files,         too_many_files,         path_file_access_error},
    {ERROR_INVALID_NAME,           bad_file_name,          bad_file_name,          bad_file_name,          bad_file_name,          bad_file_name},
    {ERROR_BAD_PATHNAME,           bad_file_name,          bad_file_name,          bad_file_name,          bad_file_name,          bad_file_name},
    {ERROR_FILENAME_EXCED_RANGE,   bad_file_name,          bad_file_name,          bad_file_name,          bad_file_name,          bad_file_name},
    {ERROR_NOT_ENOUGH_MEMORY,      out_of_memory,          out_of_memory,          out_of_memory,          out_of_memory,          out_of_memory},
    {ERROR_OUTOFMEMORY,            out_of_memory,          out_of_memory,          out_of_memory,          out_of_memory,          out_of_memory},
    // Any other refusal.
    {0,                            path_file_access_error, too_many_files,         too_many_files,         too_many_files,         path_file_access_error},
};
// clang-format on

}  // namespace

// The operation matters as much as the code. ERROR_DISK_FULL is too_many_files when the
// destination is created but disk_full in the other four columns, and ERROR_INVALID_HANDLE is
// device_unavailable at every open but path_file_access_error during the transfer. Call it only
// for a call that failed: 0 is the key of the row for any other refusal, so a success passed in
// would come back as a failure too.
Failure failure_for_windows_error(int error, Operation operation)
{
    // A code such as ERROR_INVALID_ACL, which permissions_of can return, has no row: it ends as
    // path_file_access_error for the source or the transfer, and as too_many_files for the three
    // destination columns. A new row needs its five failures in the order of the table's heading,
    // since they share one type and the compiler would not notice two of them swapped.
    return look_up(windows_table, error, operation);
}

}  // namespace charweld::os
