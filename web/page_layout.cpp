// Writes what the page needs to know of the program as a script: the prologue's layout (from
// mend/prologue.h) for the hex view and the look for a font already mended, and the failures'
// messages (from base/failure.h) by which the page tells a report's failure in plain words.
// Built and run for the host by the page's build, so that the page restates none of them.
// Usage: charweld_page_layout > layout.js
#include <cstdio>
#include <string_view>

#include "base/failure.h"
#include "mend/prologue.h"

namespace {

void print_string(std::string_view text)
{
    std::putchar('"');
    for (char c : text) {
        if (c == '"' || c == '\\')
            std::putchar('\\');
        std::putchar(c);
    }
    std::putchar('"');
}

}  // namespace

int main()
{
    using namespace charweld;
    std::printf("// Made by the build from src/mend/prologue.h and src/base/failure.h.\n");
    std::printf(
        "const prologue = Object.freeze({\n  head: %zu,\n  middle: %zu,\n  dropped: %zu,\n  inserted: [",
        prologue::head_size, prologue::middle_size, prologue::dropped_size);
    for (std::size_t i = 0; i < prologue::inserted_piece.size(); ++i)
        std::printf("%s0x%02x", i == 0 ? "" : ", ", static_cast<unsigned char>(prologue::inserted_piece[i]));
    std::printf("],\n});\n");
    std::printf("// The number of each failure, by the message its report begins with.\n");
    std::printf("const failureNumbers = new Map([\n");
    for (const auto& entry : failures) {
        if (entry.message.empty())
            continue;
        std::printf("  [");
        print_string(entry.message);
        std::printf(", %u],\n", static_cast<unsigned>(entry.number));
    }
    std::printf("]);\n");
    return std::ferror(stdout) || std::fflush(stdout) != 0 ? 1 : 0;
}
