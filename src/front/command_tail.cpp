#include "front/command_tail.h"

namespace charweld {
namespace {

bool is_separator(char byte)
{
    return byte == ' ' || byte == '\t';
}

char raised(char byte)
{
    return (byte >= 'a' && byte <= 'z') ? static_cast<char>(byte - 32) : byte;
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
        if (!started && byte == ' ')
            continue;
        started = true;
        tail.stored += raised(byte);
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
        if (is_separator(c)) {
            in_word = false;
            continue;
        }
        if (!in_word) {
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

bool holds_split_argument(const CommandTail& tail)
{
    int last_word_origin = 0;
    bool in_word = false;
    for (std::size_t p = 0; p < tail.stored.size(); ++p) {
        if (is_separator(tail.stored[p])) {
            in_word = false;
            continue;
        }
        if (!in_word) {
            if (tail.origin[p] != 0 && tail.origin[p] == last_word_origin)
                return true;
            last_word_origin = tail.origin[p];
            in_word = true;
        }
    }
    return false;
}

}  // namespace charweld
