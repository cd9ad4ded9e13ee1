// The canonical name of a file: the absolute path that the name designates, resolved as text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace charweld {

// The longest canonical name, current directory included.
inline constexpr std::size_t max_canonical_length = 129;

// True when the name needs the current directory before it (it does not start at the root).
constexpr bool is_relative(std::string_view name)
{
    return name.empty() || name.front() != '/';
}

// Builds the canonical name of `name` as typed, with `current_directory` (as the host reports
// it) put before a relative name. "." and ".." components are resolved as text; letter case
// and every other component are kept. Gives nothing when the name is bad: a control byte or
// one of " + , : ; < = > [ ] | anywhere, * or ? in the last component, ".." above the root, or
// a canonical name that would grow past max_canonical_length.
std::optional<std::string> canonical_name(std::string_view name, std::string_view current_directory);

}  // namespace charweld
