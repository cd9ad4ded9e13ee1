#include "os/host_errors.h"

#include <cerrno>

namespace charweld::os {
namespace {

struct Row {
    int error;
    Failure open_source;
    Failure create_source;
    Failure reopen_source;
    Failure open_destination;
    Failure create_destination;
    Failure reopen_destination;
    Failure transfer;  // reading, writing, cutting, closing or examining an open file
};

using enum Failure;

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
    {ENOMEDIUM,    disk_not_ready,         disk_not_ready,         disk_not_ready,         disk_not_ready,  disk_not_ready,  disk_not_ready,  disk_not_ready},
    {EMEDIUMTYPE,  disk_media_error,       disk_media_error,       disk_media_error,       disk_media_error, disk_media_error, disk_media_error, disk_media_error},
    {EMFILE,       path_file_access_error, path_file_access_error, path_file_access_error, too_many_files,  too_many_files,  too_many_files,  path_file_access_error},
    {ENFILE,       path_file_access_error, path_file_access_error, path_file_access_error, too_many_files,  too_many_files,  too_many_files,  path_file_access_error},
    {ENAMETOOLONG, bad_file_name,          bad_file_name,          bad_file_name,          bad_file_name,   bad_file_name,   bad_file_name,   bad_file_name},
    {ENOMEM,       out_of_memory,          out_of_memory,          out_of_memory,          out_of_memory,   out_of_memory,   out_of_memory,   out_of_memory},
    // Any other refusal.
    {0,            path_file_access_error, path_file_access_error, path_file_access_error, too_many_files,  too_many_files,  too_many_files,  path_file_access_error},
};
// clang-format on

}  // namespace

Failure failure_for_errno(int error, Operation operation)
{
    const Row* row = &errno_table[std::size(errno_table) - 1];
    for (const Row& candidate : errno_table)
        if (candidate.error == error)
            row = &candidate;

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
    case Operation::transfer:
        break;
    }
    return row->transfer;
}

}  // namespace charweld::os
