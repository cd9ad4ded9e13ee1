// How a step of the run fails: it raises a failure, which never returns. Only the run catches
// it, writes the report and ends. The break key ends the run the same way.
#pragma once

#include <cstdint>
#include <string_view>

namespace charweld {

// The failures the program raises. Their numbers and messages are in `failures` below, and
// nowhere else.
enum class Failure : std::uint8_t {
    out_of_memory,
    out_of_string_space,
    device_fault,
    file_not_found,
    file_already_open,
    device_io_error,
    disk_full,
    bad_record_number,
    bad_file_name,
    too_many_files,
    device_unavailable,
    permission_denied,
    disk_not_ready,
    disk_media_error,
    path_file_access_error,
    path_not_found,
    // Raised for an exception the program does not expect, so that even then the run ends
    // through its one way out. Its number has no message: it reads "Unprintable error".
    internal_error,
};

struct FailureEntry {
    Failure failure;
    std::uint8_t number;
    std::string_view message;  // empty: none of its own
};

// The one table of failures: each with its number and the message its report shows.
inline constexpr FailureEntry failures[] = {
    {Failure::out_of_memory, 7, "Out of memory"},
    {Failure::out_of_string_space, 14, "Out of string space"},
    {Failure::device_fault, 25, "Device fault"},
    {Failure::file_not_found, 53, "File not found"},
    {Failure::file_already_open, 55, "File already open"},
    {Failure::device_io_error, 57, "Device I/O error"},
    {Failure::disk_full, 61, "Disk full"},
    {Failure::bad_record_number, 63, "Bad record number"},
    {Failure::bad_file_name, 64, "Bad file name"},
    {Failure::too_many_files, 67, "Too many files"},
    {Failure::device_unavailable, 68, "Device unavailable"},
    {Failure::permission_denied, 70, "Permission denied"},
    {Failure::disk_not_ready, 71, "Disk not ready"},
    {Failure::disk_media_error, 72, "Disk-media error"},
    {Failure::path_file_access_error, 75, "Path/File access error"},
    {Failure::path_not_found, 76, "Path not found"},
    {Failure::internal_error, 255, ""},
};

constexpr const FailureEntry& entry_of(Failure failure)
{
    return failures[static_cast<std::size_t>(failure)];
}

// Every failure has its row, in the order of the enumeration, and no number is given twice.
constexpr bool failures_are_complete()
{
    for (std::size_t i = 0; i < std::size(failures); ++i) {
        if (static_cast<std::size_t>(failures[i].failure) != i)
            return false;
        for (std::size_t j = 0; j < i; ++j)
            if (failures[j].number == failures[i].number)
                return false;
    }
    return std::size(failures) == static_cast<std::size_t>(Failure::internal_error) + 1;
}
static_assert(failures_are_complete());

// The first number of every failure location.
inline constexpr std::uint16_t location_segment = 0x1C0D;

// The second number of a failure location: the step of the run that failed. These numbers are
// listed for users in the README; keep them stable.
enum class Step : std::uint16_t {
    split_command_tail = 0x0010,
    working_storage = 0x0020,
    open_source = 0x0100,
    open_destination = 0x0110,
    read_head = 0x0120,
    read_middle = 0x0128,
    read_dropped = 0x0130,
    read_tail = 0x0140,
    write_destination = 0x0150,
    close_source = 0x0160,
    close_destination = 0x0170,
    close_at_end = 0x0180,
    sync_temporary = 0x0190,
    unexpected = 0x00FF,
};

// What ends the run early: a failure with its step, or a break request.
struct RunEnd {
    enum class Cause { failure, interrupt, termination };
    Cause cause;
    Failure failure;
    Step step;
};

[[noreturn]] inline void raise_failure(Failure failure, Step step)
{
    throw RunEnd{RunEnd::Cause::failure, failure, step};
}

}  // namespace charweld
