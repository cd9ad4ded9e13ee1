#include "documented.h"

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

namespace charweld::test {
namespace {

// The README and docs/errors.md, one after the other: a table found in the first counts.
std::string documents()
{
    std::string text;
    for (const char* path : {CHARWELD_DOCUMENTS "/README.md", CHARWELD_DOCUMENTS "/docs/errors.md"}) {
        std::ifstream file(path, std::ios::binary);
        std::ostringstream content;
        content << file.rdbuf();
        text += content.str() + "\n";
    }
    return text;
}

// The rows of the failure table (`| 53 | File not found | ... |`) and of the table of addresses
// (`| 1C0D:0110 | ... |`), and the message of an unexpected error.
struct Tables {
    std::map<int, std::string> messages;
    std::set<std::string> addresses;
    std::string unexpected;
};

const Tables& tables()
{
    static const Tables read = [] {
        static const std::regex failure_row(R"(^\| (\d+) \| ([^|]*[^| ]) +\|.*$)");
        static const std::regex address_row(R"(^\| 1C0D:([0-9A-F]{4}) \|.*$)");
        // The message of an unexpected error is named in a sentence below the table.
        static const std::regex unexpected(
            R"re(^"([^"]+)" stands for anything the program does not expect.*$)re");
        Tables found;
        std::istringstream lines(documents());
        for (std::string line; std::getline(lines, line);) {
            std::smatch parts;
            if (std::regex_match(line, parts, failure_row))
                found.messages.emplace(std::stoi(parts[1]), parts[2]);
            else if (std::regex_match(line, parts, address_row))
                found.addresses.insert(parts[1]);
            else if (std::regex_match(line, parts, unexpected))
                found.unexpected = parts[1];
        }
        if (found.messages.empty() || found.addresses.empty())
            throw std::runtime_error("the README's failure table or table of addresses was not found");
        return found;
    }();
    return read;
}

}  // namespace

const std::map<int, std::string>& documented_messages()
{
    return tables().messages;
}

std::string documented_message(int number)
{
    auto message = tables().messages.find(number);
    return message == tables().messages.end() ? "?" : message->second;
}

bool is_documented_address(const std::string& address)
{
    return tables().addresses.contains(address);
}

bool is_documented_message(const std::string& message)
{
    if (!tables().unexpected.empty() && message == tables().unexpected)
        return true;
    for (const auto& [number, documented] : tables().messages)
        if (documented == message)
            return true;
    return false;
}

}  // namespace charweld::test
