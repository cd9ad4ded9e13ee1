// The canonical name of a file: the absolute name that a name designates, resolved as text by
// the host's rules for names.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.h"
#include "os/host.h"

namespace charweld {

// The longest canonical name in characters, current directory included.
inline constexpr std::size_t max_canonical_length = 129;

// The characters of a text: each well-formed UTF-8 sequence is one, and every other byte is one
// of its own. With `open_end`, a sequence cut short by the end of the text counts as the one
// character it may still become.
std::size_t characters_in(std::string_view text, bool open_end = false);

// True when the name does not start at a root: the current directory of its drive goes first.
bool is_relative(std::string_view name, const os::NameRules& rules);

// Builds the canonical name of `name` as typed, with `current_directory` (of the name's drive,
// as the host reports it) put before a relative name. "." and ".." components are resolved as
// text; separators become the host's first one, a drive letter is raised, and the case of
// everything else is kept. Gives nothing when the name is bad: a control byte or one of
// " + , : ; < = > [ ] | anywhere (but the colon of a drive), * or ? in the last component, ".."
// above the root, a network name without a server and a share or of the \\?\ and \\.\ forms,
// or a canonical name that would grow past max_canonical_length.
std::optional<std::string> canonical_name(
    std::string_view name, std::string_view current_directory, const os::NameRules& rules);

// True when two canonical names designate the same file by the host's rules.
bool same_canonical_name(std::string_view a, std::string_view b, const os::NameRules& rules);

// The canonical name of a name, or the failure that building it meets; and the path by which
// the host is to find it: the canonical name from the current directory on, for a name within
// it, else the canonical name itself.
struct ResolvedName {
    std::optional<std::string> canonical;
    Failure failure = Failure::bad_file_name;
    std::string path;
};

// Resolves names in the run's current directories, asking the host for each drive's once.
class NameResolver {
public:
    explicit NameResolver(os::Files& files) : files_(files) { }

    // 68 when the current directory of the name's drive cannot be read, 64 for a bad name.
    ResolvedName resolve(std::string_view name);

private:
    os::Files& files_;
    std::map<char, std::string> current_directories_;
};

}  // namespace charweld
