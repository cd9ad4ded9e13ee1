// Fuzzes canonical names: the input is a current directory and a name, separated by a zero
// byte. A canonical name is absolute, short enough, free of "." and ".." components, and is its
// own canonical name.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mend/canonical_name.h"

namespace {

const charweld::os::NameRules posix{.drive_letters = false, .separators = "/", .case_blind = false};

// Only a directory that passes here has relative names under it held to the checks on form.
bool clean_directory(const std::string& cwd)
{
    if (cwd.empty() || cwd[0] != '/' || cwd.find("//") != std::string::npos)
        return false;
    // Where char is signed, bytes from 0x80 up would be negative without the cast and count as
    // control characters.
    for (char byte : cwd)
        if (static_cast<unsigned char>(byte) < 0x20 ||
            std::string("\"+,:;<=>[]|*?").find(byte) != std::string::npos)
            return false;
    // The added slash lets the same search catch a last component: "/a/.." becomes "/a/../", which
    // holds "/../".
    std::string padded = cwd + "/";
    return padded.find("/./") == std::string::npos && padded.find("/../") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string input(reinterpret_cast<const char*>(data), size);
    std::size_t split = input.find('\0');
    std::string cwd = split == std::string::npos ? "/" : input.substr(0, split);
    std::string name = split == std::string::npos ? input : input.substr(split + 1);
    // The split is at the first zero byte, so a second one lands in the name.
    if (name.find('\0') != std::string::npos)
        return 0;

    auto canonical = charweld::canonical_name(name, cwd, posix);
    if (!canonical)
        return 0;
    // Checked before the directory is looked at, so the limit holds under a malformed one too.
    if (charweld::characters_in(*canonical) > charweld::max_canonical_length)
        __builtin_trap();
    // A relative name could carry the directory's own flaws into the result and trap falsely.
    if (!clean_directory(cwd) && charweld::is_relative(name, posix))
        return 0;
    std::string padded = *canonical + "/";
    if (canonical->empty() || (*canonical)[0] != '/' || padded.find("/./") != std::string::npos ||
        padded.find("/../") != std::string::npos || canonical->find("//") != std::string::npos)
        __builtin_trap();
    // The name is absolute by now, so "/unused" must not show; a refusal the second time traps as
    // well.
    if (charweld::canonical_name(*canonical, "/unused", posix) != canonical)
        __builtin_trap();
    return 0;
}
