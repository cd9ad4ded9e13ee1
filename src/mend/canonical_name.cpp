#include "mend/canonical_name.h"

namespace charweld {
namespace {

constexpr std::string_view bad_characters = "\"+,:;<=>[]|";

bool is_bad_character(unsigned char byte)
{
    return byte < 0x20 || bad_characters.find(static_cast<char>(byte)) != std::string_view::npos;
}

class Builder {
public:
    // False when the name would grow past the limit.
    bool append(char byte)
    {
        if (text_.size() >= max_canonical_length)
            return false;
        text_ += byte;
        return true;
    }

    bool append_separator() { return (!text_.empty() && text_.back() == '/') || append('/'); }

    // At the end of a component: "." goes, ".." goes with the component before it. False
    // when ".." would climb above the root.
    bool finish_component()
    {
        std::size_t start = text_.rfind('/') + 1;
        std::string_view component = std::string_view(text_).substr(start);
        if (component == ".") {
            text_.resize(start);
        } else if (component == "..") {
            if (start <= 1)
                return false;
            text_.resize(start - 1);
            text_.resize(text_.rfind('/') + 1);
        }
        return true;
    }

    std::string take() { return std::move(text_); }

private:
    std::string text_;
};

}  // namespace

std::optional<std::string> canonical_name(std::string_view name, std::string_view current_directory)
{
    for (char c : name)
        if (is_bad_character(static_cast<unsigned char>(c)))
            return std::nullopt;
    std::string_view last = name.substr(name.rfind('/') + 1);
    if (last.find_first_of("*?") != std::string_view::npos)
        return std::nullopt;

    Builder built;
    if (is_relative(name)) {
        for (char byte : current_directory)
            if (!built.append(byte))
                return std::nullopt;
        if (!built.append_separator())
            return std::nullopt;
    }
    for (char byte : name) {
        bool fits = byte == '/' ? built.finish_component() && built.append_separator() : built.append(byte);
        if (!fits)
            return std::nullopt;
    }
    if (!built.finish_component())
        return std::nullopt;
    return built.take();
}

}  // namespace charweld
