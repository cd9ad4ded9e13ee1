// Every fixed text of charweld, byte for byte as it appears on standard output.
#pragma once

#include <cstdint>
#include <string_view>

namespace charweld::texts {

inline constexpr std::string_view banner = "CHARWELD     Rev 1.1";
// The misspelling is the program's own and is kept.
inline constexpr std::string_view usage = "USEAGE:  CHARWELD  source_font_file  mended_font_file";
inline constexpr std::string_view progress_start = "Mending Font file  ";
inline constexpr std::string_view progress_arrow = "  ==>  ";

inline constexpr std::string_view line_end = "\r\n";
inline constexpr std::string_view break_notice = "*Break*";
inline constexpr std::string_view prompt = "Hit any key to return to system";

// The failure report: "<message> in line No line number in module CHARWELD at address X:Y".
inline constexpr std::string_view report_in = " in ";
inline constexpr std::string_view report_line = "line ";
inline constexpr std::string_view report_no_line = "No line number in ";
inline constexpr std::string_view report_module = "module ";
inline constexpr std::string_view module_name = "CHARWELD";
inline constexpr std::string_view report_address = " at address ";
inline constexpr std::string_view unprintable = "Unprintable error";

// The same-name replacement's two notices; each is followed by the file's name.
inline constexpr std::string_view cannot_delete = "Cannot delete ";
inline constexpr std::string_view cannot_rename = "Cannot rename TEMP.#$% to ";

// The temporary file of a same-name mend, in the current directory.
inline constexpr std::string_view temporary_name = "TEMP.#$%";

struct FailureMessage {
    std::uint8_t number;
    std::string_view text;
};

inline constexpr FailureMessage failure_messages[] = {
    {7, "Out of memory"},
    {14, "Out of string space"},
    {25, "Device fault"},
    {53, "File not found"},
    {55, "File already open"},
    {57, "Device I/O error"},
    {61, "Disk full"},
    {63, "Bad record number"},
    {64, "Bad file name"},
    {67, "Too many files"},
    {68, "Device unavailable"},
    {70, "Permission denied"},
    {71, "Disk not ready"},
    {72, "Disk-media error"},
    {75, "Path/File access error"},
    {76, "Path not found"},
};

constexpr std::string_view failure_message(unsigned number)
{
    for (const auto& message : failure_messages)
        if (message.number == number)
            return message.text;
    return unprintable;
}

}  // namespace charweld::texts
