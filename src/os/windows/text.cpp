/*
 * Converts text between the program's UTF-8 and the UTF-16 of Win32 calls, and takes a command
 * line apart in two steps: the tail is cut off and converted, then split as UTF-8.
 */
#include "os/windows/text.h"

#include <windows.h>

namespace charweld::os::windows {

std::wstring wide_of(std::string_view text)
{
    // The conversion call fails on a length of 0, so empty text returns first.
    if (text.empty())
        return {};
    // Without a buffer the call only measures; given an explicit size, it counts no terminating
    // null.
    int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

std::string utf8_of(std::wstring_view text)
{
    if (text.empty())
        return {};
    int length = WideCharToMultiByte(
        CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(
        CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), length, nullptr, nullptr);
    return narrow;
}

std::string command_tail_of(std::wstring_view command_line)
{
    std::size_t end = 0;
    if (!command_line.empty() && command_line.front() == L'"') {
        end = command_line.find(L'"', 1);
        // In `"a b" x` the closing quote is at 4, so the tail starts at 5; unclosed, the name
        // takes the whole line.
        end = end == std::wstring_view::npos ? command_line.size() : end + 1;
    } else {
        end = command_line.find_first_of(L" \t");
        if (end == std::wstring_view::npos)
            end = command_line.size();
    }
    return utf8_of(command_line.substr(end));
}

std::vector<std::string> arguments_of(std::string_view tail)
{
    std::vector<std::string> arguments;
    bool in_argument = false;
    bool quoted = false;
    // Bytes suffice: no UTF-8 multibyte character contains a blank, tab or quote.
    for (char byte : tail) {
        if (!quoted && (byte == ' ' || byte == '\t')) {
            in_argument = false;
            continue;
        }
        // Quotes inside a word start nothing new: `a" "b` stays one argument, `a b`.
        if (!in_argument)
            arguments.emplace_back();
        in_argument = true;
        if (byte == '"')
            quoted = !quoted;
        else
            arguments.back() += byte;
    }
    return arguments;
}

}  // namespace charweld::os::windows
