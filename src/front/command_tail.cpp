/*
 * Turns the host's command line into at most max_args words and tells when those words may not
 * match what was typed. The tail is built first, its three members growing together by one entry
 * for each byte, because the later steps index them by the same position. The test for blank
 * arguments reads the host's list instead, since such an argument leaves no word in the tail.
 */
#include "front/command_tail.h"

#include <algorithm>

#include "base/ascii.h"

namespace charweld {
namespace {

bool is_blank_or_tab(char byte)
{
    return byte == ' ' || byte == '\t';
}

}  // namespace

CommandTail read_command_tail(const os::CommandLine& line)
{
    CommandTail tail;
    bool started = false;
    for (std::size_t p = 0; p < line.text.size(); ++p) {
        char byte = line.text[p];
        if (byte == '\r')
            break;
        // Only blanks are dropped; a leading tab enters the tail and the split passes over it.
        if (!started && byte == ' ')
            continue;
        started = true;
        tail.stored += to_upper(byte);
        tail.typed += byte;
        tail.origin.push_back(p < line.origin.size() ? line.origin[p] : 0);
    }
    return tail;
}

void split_command_tail(const CommandTail& tail, Args& args, int max_args, int& arg_count)
{
    arg_count = 0;
    bool in_word = false;
    const std::size_t n = tail.stored.size();
    for (std::size_t p = 0; p < n; ++p) {
        char c = tail.stored[p];
        if (is_blank_or_tab(c)) {
            in_word = false;
            continue;
        }
        if (!in_word) {
            // A further word ends the split, so arg_count stays at max_args and args is not
            // indexed past it.
            if (arg_count == max_args)
                return;
            ++arg_count;
            in_word = true;
            args(arg_count).origin = tail.origin[p];
        }
        args(arg_count).stored += c;
        args(arg_count).typed += tail.typed[p];
    }
}

// With max_args 2, origins 1, 2, 2 give true, as the ignored third word shares the second's
// argument; 1, 2, 3, 3 give false.
bool holds_split_argument(const CommandTail& tail, int max_args)
{
    // The argument each word came from, in order.
    std::vector<int> words;
    bool in_word = false;
    for (std::size_t p = 0; p < tail.stored.size(); ++p) {
        if (is_blank_or_tab(tail.stored[p])) {
            in_word = false;
            continue;
        }
        if (!in_word)
            words.push_back(tail.origin[p]);
        in_word = true;
    }
    // Only the words that are kept count: one of them may not share its argument with another.
    for (std::size_t kept = 0; kept < words.size() && kept < static_cast<std::size_t>(max_args); ++kept)
        for (std::size_t other = 0; other < words.size(); ++other)
            if (other != kept && words[kept] != 0 && words[other] == words[kept])
                return true;
    return false;
}

bool holds_blank_argument(const os::CommandLine& line, int max_args)
{
    for (std::size_t index = 0; index < line.arguments.size() && index < static_cast<std::size_t>(max_args);
         ++index) {
        const std::string& argument = line.arguments[index];
        // all_of is true for an empty range, so an empty argument counts too.
        if (std::all_of(argument.begin(), argument.end(), is_blank_or_tab))
            return true;
    }
    return false;
}

}  // namespace charweld
