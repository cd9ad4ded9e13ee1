// Fuzzes the command tail: the input is the arguments, separated by zero bytes. The split is
// checked against a plain reference of the rules.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "front/command_tail.h"

namespace {

bool separator(char byte)
{
    return byte == ' ' || byte == '\t';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> words(1);
    for (std::size_t i = 0; i < size && words.size() <= 8; ++i) {
        if (data[i] == 0)
            words.emplace_back();
        else
            words.back() += static_cast<char>(data[i]);
    }
    std::vector<const char*> argv{"charweld"};
    for (const auto& word : words)
        argv.push_back(word.c_str());

    charweld::CommandTail tail = charweld::read_command_tail(
        charweld::os::this_host().console.command_line(static_cast<int>(argv.size()), argv.data()));
    charweld::Args args(2);
    int count = 0;
    charweld::split_command_tail(tail, args, 2, count);
    bool several = charweld::holds_split_argument(tail, 2);

    // The reference: join, cut at the first carriage return, skip leading blanks, split.
    std::string joined;
    std::vector<int> origin;
    for (std::size_t k = 0; k < words.size(); ++k)
        for (char byte : (k ? " " : "") + words[k]) {
            joined += byte;
            origin.push_back(static_cast<int>(k + 1));
        }
    std::size_t end = joined.find('\r');
    if (end != std::string::npos) {
        joined.resize(end);
        origin.resize(end);
    }
    std::size_t start = joined.find_first_not_of(' ');
    std::vector<std::string> expected;
    std::vector<int> expected_origin;
    bool in_word = false;
    for (std::size_t p = start == std::string::npos ? joined.size() : start; p < joined.size(); ++p) {
        if (separator(joined[p])) {
            in_word = false;
            continue;
        }
        if (!in_word) {
            expected.emplace_back();
            expected_origin.push_back(origin[p]);
        }
        in_word = true;
        expected.back() += joined[p];
    }
    // Only a kept word (one of the first two) that shares its argument with another word counts.
    bool expected_several = false;
    for (std::size_t k = 0; k < expected_origin.size() && k < 2; ++k)
        for (std::size_t other = 0; other < expected_origin.size(); ++other)
            expected_several =
                expected_several || (other != k && expected_origin[other] == expected_origin[k]);

    if (count != static_cast<int>(std::min<std::size_t>(expected.size(), 2)) || several != expected_several)
        __builtin_trap();
    for (int k = 1; k <= count; ++k) {
        std::string raised = expected[static_cast<std::size_t>(k - 1)];
        for (auto& byte : raised)
            if (byte >= 'a' && byte <= 'z')
                byte = static_cast<char>(byte - 32);
        if (args(k).typed != expected[static_cast<std::size_t>(k - 1)] || args(k).stored != raised)
            __builtin_trap();
    }
    return 0;
}
