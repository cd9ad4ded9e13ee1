#include "mend/canonical_name.h"

#include "base/ascii.h"
#include "base/utf8.h"

namespace charweld {
namespace {

constexpr std::string_view bad_characters = "\"+,:;<=>[]|";

bool is_bad_character(unsigned char byte)
{
    return byte < 0x20 || bad_characters.find(static_cast<char>(byte)) != std::string_view::npos;
}

bool has_drive(std::string_view name, const os::NameRules& rules)
{
    return rules.drive_letters && name.size() >= 2 && name[1] == ':';
}

bool is_path_separator(char byte, const os::NameRules& rules)
{
    return rules.separators.find(byte) != std::string_view::npos;
}

// Two separators start a network name (\\server\share), where the host has them.
bool starts_network_name(std::string_view name, const os::NameRules& rules)
{
    return rules.network_names && name.size() >= 2 && is_path_separator(name[0], rules) &&
        is_path_separator(name[1], rules);
}

// The drive a name names: its letter raised, or 0 for the current drive.
char drive_of(std::string_view name, const os::NameRules& rules)
{
    return has_drive(name, rules) ? to_upper(name[0]) : '\0';
}

class Builder {
public:
    explicit Builder(char separator) : separator_(separator) { }

    // False when the name would grow past the limit. A character arrives a byte at a time:
    // one that is not yet whole counts as one.
    bool append(char byte)
    {
        text_ += byte;
        if (characters_in(text_, true) <= max_canonical_length)
            return true;
        text_.pop_back();
        return false;
    }

    bool append(std::string_view bytes)
    {
        for (char byte : bytes)
            if (!append(byte))
                return false;
        return true;
    }

    bool append_separator() { return (!text_.empty() && text_.back() == separator_) || append(separator_); }

    // What has been built so far is the root, which ".." cannot climb above.
    void end_root() { root_ = text_.size(); }

    // At the end of a component: "." goes, ".." goes with the component before it. False
    // when ".." would climb above the root.
    bool finish_component()
    {
        std::size_t start = std::max(root_, text_.rfind(separator_) + 1);
        std::string_view component = std::string_view(text_).substr(start);
        if (component == ".") {
            text_.resize(start);
        } else if (component == "..") {
            if (start <= root_)
                return false;
            text_.resize(start - 1);
            text_.resize(std::max(root_, text_.rfind(separator_) + 1));
        }
        return true;
    }

    std::string take() { return std::move(text_); }

private:
    char separator_;
    std::string text_;
    std::size_t root_ = 0;
};

// Builds an absolute name: its root (a drive, a network share, or the bare separator), then
// its components.
std::optional<std::string> build(std::string_view text, const os::NameRules& rules)
{
    Builder built(rules.separators.front());
    if (has_drive(text, rules)) {
        if (!built.append(to_upper(text[0])) || !built.append(':'))
            return std::nullopt;
        text.remove_prefix(2);
    } else if (starts_network_name(text, rules)) {
        // \\server\share is the root.
        text.remove_prefix(2);
        std::size_t server_end = 0;
        while (server_end < text.size() && !is_path_separator(text[server_end], rules))
            ++server_end;
        std::size_t share_end = server_end + 1;
        while (share_end < text.size() && !is_path_separator(text[share_end], rules))
            ++share_end;
        std::string_view server = text.substr(0, server_end);
        if (server.empty() || server == "?" || server == "." || share_end > text.size() ||
            share_end == server_end + 1)
            return std::nullopt;
        if (!built.append_separator() || !built.append(rules.separators.front()) || !built.append(server) ||
            !built.append_separator() ||
            !built.append(text.substr(server_end + 1, share_end - server_end - 1)))
            return std::nullopt;
        text.remove_prefix(share_end);
    }
    if (!built.append_separator())
        return std::nullopt;
    built.end_root();
    for (char byte : text) {
        bool fits = is_path_separator(byte, rules) ? built.finish_component() && built.append_separator()
                                                   : built.append(byte);
        if (!fits)
            return std::nullopt;
    }
    if (!built.finish_component())
        return std::nullopt;
    // A sequence left unfinished at the end is no character: its bytes count one by one.
    std::string canonical = built.take();
    if (characters_in(canonical) > max_canonical_length)
        return std::nullopt;
    return canonical;
}

// True when building the canonical name needs the current directory of the name's drive: for
// a relative name, and for one from the root of the current drive, which takes its letter.
bool needs_current_directory(std::string_view name, const os::NameRules& rules)
{
    if (is_relative(name, rules))
        return true;
    return rules.drive_letters && !has_drive(name, rules) && !starts_network_name(name, rules);
}

// The length of the UTF-8 sequence that starts at `at` when it is well formed, else 1. A
// sequence the end of the text cuts short counts as well formed with `open_end`, as what is
// there of it.
std::size_t sequence_at(std::string_view text, std::size_t at, bool open_end)
{
    utf8::Sequence sequence = utf8::first_sequence(text.substr(at));
    if (sequence.length > 0)
        return sequence.length;
    return open_end && sequence.incomplete > 0 ? sequence.incomplete : 1;
}

// What follows `directory` in `canonical`, where it lies within it; empty where it does not.
std::string path_within(std::string_view canonical, std::string_view directory, const os::NameRules& rules)
{
    std::string within(directory);
    if (within.empty() || !is_path_separator(within.back(), rules))
        within += rules.separators.front();
    if (canonical.size() <= within.size() || canonical.substr(0, within.size()) != within)
        return {};
    return std::string(canonical.substr(within.size()));
}

}  // namespace

std::size_t characters_in(std::string_view text, bool open_end)
{
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); ++count)
        at += sequence_at(text, at, open_end);
    return count;
}

bool is_relative(std::string_view name, const os::NameRules& rules)
{
    std::string_view rest = has_drive(name, rules) ? name.substr(2) : name;
    return rest.empty() || !is_path_separator(rest.front(), rules);
}

std::optional<std::string> canonical_name(
    std::string_view name, std::string_view current_directory, const os::NameRules& rules)
{
    for (std::size_t i = 0; i < name.size(); ++i)
        if (is_bad_character(static_cast<unsigned char>(name[i])) && !(i == 1 && has_drive(name, rules)))
            return std::nullopt;
    std::string_view last = name.substr(name.find_last_of(rules.separators) + 1);
    if (last.find_first_of("*?") != std::string_view::npos)
        return std::nullopt;
    if (!needs_current_directory(name, rules))
        return build(name, rules);

    std::string full;
    if (!is_relative(name, rules)) {
        // From the root of the current drive: the drive of the current directory comes first.
        if (has_drive(current_directory, rules))
            full.append(current_directory.substr(0, 2));
        return build(full.append(name), rules);
    }
    // The current directory (with its own drive, where names have drives) comes first.
    std::string_view rest = has_drive(name, rules) ? name.substr(2) : name;
    full.reserve(current_directory.size() + 1 + rest.size());
    full.append(current_directory).append(1, rules.separators.front()).append(rest);
    return build(full, rules);
}

bool same_canonical_name(std::string_view a, std::string_view b, const os::NameRules& rules)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (rules.case_blind ? to_upper(a[i]) != to_upper(b[i]) : a[i] != b[i])
            return false;
    return true;
}

ResolvedName NameResolver::resolve(std::string_view name)
{
    const os::NameRules& rules = files_.name_rules();
    ResolvedName resolved;
    if (!needs_current_directory(name, rules)) {
        resolved.canonical = canonical_name(name, {}, rules);
    } else {
        char drive = drive_of(name, rules);
        auto known = current_directories_.find(drive);
        if (known == current_directories_.end()) {
            auto directory = files_.current_directory(drive);
            if (!directory.ok())
                return {std::nullopt, Failure::device_unavailable, {}};
            known = current_directories_.emplace(drive, std::move(directory.value)).first;
        }
        resolved.canonical = canonical_name(name, known->second, rules);
        // Within the current directory (of the current drive), the name is found from there,
        // however that directory's own name is reached by then.
        if (resolved.canonical && drive == '\0' && is_relative(name, rules))
            resolved.path = path_within(*resolved.canonical, known->second, rules);
    }
    if (resolved.canonical && resolved.path.empty())
        resolved.path = *resolved.canonical;
    return resolved;
}

}  // namespace charweld
