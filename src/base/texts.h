// Every fixed text of charweld, byte for byte as it appears on standard output. The failure
// messages stand beside their numbers, in the table of failure.h.
#pragma once

#include <string_view>

#include "base/failure.h"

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

// The message a failure's report shows.
constexpr std::string_view failure_message(Failure failure)
{
    std::string_view message = entry_of(failure).message;
    return message.empty() ? unprintable : message;
}

}  // namespace charweld::texts
