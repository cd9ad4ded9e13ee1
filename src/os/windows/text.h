// Text as Windows keeps it (UTF-16) and as the program sees it (UTF-8), and the command tail.
#pragma once

#include <string>
#include <string_view>

namespace charweld::os::windows {

// UTF-8 to UTF-16; a byte that is no part of a character becomes U+FFFD.
std::wstring wide_of(std::string_view text);

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string utf8_of(std::wstring_view text);

// The text after the program's name in a command line as Windows keeps it: a first word that
// begins with a quote ends at the next quote, any other at the first blank or tab. The rest,
// the blank before it included, is returned as it is, in UTF-8.
std::string command_tail_of(std::wstring_view command_line);

}  // namespace charweld::os::windows
