// What the user's documents say of the failures, read from them: the README's failure table
// (number and message) and its table of addresses. A test that spells out a report takes its
// words from here, so that the documents and the program are held to each other.
#pragma once

#include <map>
#include <string>

namespace charweld::test {

// The failure table: number and message, as the README (or docs/errors.md) gives them.
const std::map<int, std::string>& documented_messages();

// The message of failure `number`; "?" where no document names it.
std::string documented_message(int number);

// Whether the second number of an address ("0110") is in the table of addresses.
bool is_documented_address(const std::string& address);

// Whether `message` is one of the failure table's messages, or the one of an unexpected error.
bool is_documented_message(const std::string& message);

}  // namespace charweld::test
