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

CommandTail read_command_tail(int argc, const char* const* argv)
{
    CommandTail tail;
    bool started = false;
    for (int index = 1; index < argc; ++index) {
        // The joining blank, then the argument; a NUL ends each argument, a carriage return
        // ends the whole tail.
        std::string piece = index > 1 ? std::string(" ") + argv[index] : std::string(argv[index]);
        for (char byte : piece) {
            if (byte == '\r')
                return tail;
            if (!started && byte == ' ')
                continue;
            started = true;
            tail.stored += raised(byte);
            tail.typed += byte;
            tail.origin.push_back(index);
        }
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
            if (tail.origin[p] == last_word_origin)
                return true;
            last_word_origin = tail.origin[p];
            in_word = true;
        }
    }
    return false;
}

}  // namespace charweld
