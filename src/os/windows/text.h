// Text as Windows keeps it (UTF-16) and as the program sees it (UTF-8), and the command tail.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace charweld::os::windows {

// UTF-8 to UTF-16; a byte that is no part of a character becomes U+FFFD.
std::wstring wide_of(std::string_view text);

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string utf8_of(std::wstring_view text);

// The text after the program's name in a command line as Windows keeps it: a first word that
// begins with a quote ends at the next quote, any other at the first blank or tab. The rest,
// the blank before it included, is returned as it is, in UTF-8.
std::string command_tail_of(std::wstring_view command_line);

// The arguments of a command tail as programs that take Windows' quoting split it: blanks and
// tabs outside quotes separate them, and each quote opens or closes a quoted stretch and is
// dropped, so that "" is an empty argument and "   " one of blanks.
std::vector<std::string> arguments_of(std::string_view tail);

}  // namespace charweld::os::windows
