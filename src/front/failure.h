// How a step of the run fails: it raises a failure, which never returns. Only the run catches
// it, writes the report and ends. The break key ends the run the same way.
#pragma once

#include <cstdint>

namespace charweld {

enum class Failure : std::uint8_t {
    out_of_memory = 7,
    out_of_string_space = 14,
    device_fault = 25,
    file_not_found = 53,
    file_already_open = 55,
    device_io_error = 57,
    disk_full = 61,
    bad_record_number = 63,
    bad_file_name = 64,
    too_many_files = 67,
    device_unavailable = 68,
    permission_denied = 70,
    disk_not_ready = 71,
    disk_media_error = 72,
    path_file_access_error = 75,
    path_not_found = 76,
    // No message of its own: reported as "Unprintable error". Raised for an exception the
    // program does not expect, so that even then the run ends through its one way out.
    internal_error = 255,
};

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

// What ends the run early: a failure with its number and step, or a break request.
struct RunEnd {
    enum class Cause { failure, interrupt, termination };
    Cause cause;
    Failure number;
    Step step;
};

[[noreturn]] inline void raise_failure(Failure number, Step step)
{
    throw RunEnd{RunEnd::Cause::failure, number, step};
}

}  // namespace charweld
