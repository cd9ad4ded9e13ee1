// Fuzzes the console: texts of any bytes printed with and without line ends, on a terminal of
// any width or redirected, against a plain model of the fit rule. The columns of one
// character come from the width table, which a table of its own tests; the model checks what
// the console makes of them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/display_width.h"
#include "front/console.h"
#include "memory_host.h"
#include "os/posix/posix_host.h"

namespace {

// The code point of the well-formed UTF-8 character at `text[i]`, with its length; a length of 0
// when none starts there (an overlong form, a surrogate, past U+10FFFF, cut short).
std::pair<unsigned, std::size_t> decode(const std::string& text, std::size_t i)
{
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned lead = byte(i);
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || lead > 0xF7 || i + length > text.size())
        return {0, 0};
    unsigned code = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return {0, 0};
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    static const unsigned smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return {0, 0};
    return {code, length};
}

struct ConsoleHost : charweld::fuzz::MemoryHost, charweld::test::TestTerminals { };

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    ConsoleHost system;
    system.terminal = (data[0] & 1) != 0;
    system.width = static_cast<unsigned short>(data[1]);  // 0: the terminal reports no width
    charweld::os::posix::PosixHost host(system, system, charweld::os::posix::Terminal::AtEnd::restore);
    charweld::Console console(host.terminal);
    console.probe_console();
    unsigned width = system.terminal && system.width ? system.width : 80;  // a width only where a terminal is

    std::string expected;
    unsigned column = 1;
    // The cursor of a terminal: past the last column it wraps, and a character two columns wide
    // that finds one left goes whole to the next line.
    auto move = [&](unsigned columns) {
        if (columns == 0)
            return;
        if (column + columns - 1 > width)
            column = 1;
        column += columns;
        if (column > width)
            column = 1;
    };
    // On a terminal: a character other than a control as it is, each control (C0, DEL, C1) as
    // '?', and a byte outside any character as it is, unless it is one of 0x80 to 0x9F. Each
    // returns the columns it takes.
    auto model_terminal = [&](const std::string& text, bool write) {
        unsigned columns = 0;
        auto shown = [&](std::string_view bytes, unsigned taken) {
            columns += taken;
            if (!write)
                return;
            expected += bytes;
            move(taken);
        };
        for (std::size_t i = 0; i < text.size(); ++i) {
            auto [code, length] = decode(text, i);
            auto value = static_cast<unsigned char>(text[i]);
            if (length > 0) {
                if (code >= 0x80 && code <= 0x9F)
                    shown("?", 1);
                else
                    shown(std::string_view(text).substr(i, length), charweld::display_width(code));
                i += length - 1;
            } else {
                bool control = value < 0x20 || value == 0x7F || (value >= 0x80 && value <= 0x9F);
                shown(control ? "?" : std::string_view(text).substr(i, 1), 1);
            }
        }
        return columns;
    };
    auto model = [&](char byte) {
        if (byte == '\r' || byte == '\n') {
            expected += "\r\n";
            column = 1;
        } else if (byte != 0) {
            expected += byte;
            ++column;
        }
    };
    // Texts are runs of the input ended by 0xFF (print_text) or 0xFE (print_line).
    std::string text;
    for (std::size_t i = 2; i < size; ++i) {
        if (data[i] != 0xFF && data[i] != 0xFE) {
            text += static_cast<char>(data[i]);
            continue;
        }
        long used = static_cast<long>(column) - 1;
        long length = system.terminal ? model_terminal(text, false) : static_cast<long>(text.size());
        if (used != 0 && length > static_cast<long>(width) - used) {
            expected += "\r\n";
            column = 1;
        }
        if (system.terminal)
            model_terminal(text, true);
        else
            for (char byte : text)
                model(byte);
        if (data[i] == 0xFE) {
            console.print_line(text);
            expected += "\r\n";
            column = 1;
        } else {
            console.print_text(text);
        }
        text.clear();
        console.flush();
        if (system.output != expected)
            __builtin_trap();
    }
    // The cursor where the model has it: a text of plain letters as wide as what is left of the
    // line goes on it, one a column wider (on a line begun) goes on the next. Redirected output
    // counts on past the width: once more is on the line than the width, nothing is left of
    // it, and even an empty text starts a new line.
    for (unsigned extra : {0U, 1U}) {
        charweld::Console copy(console);
        std::string probe((column > width ? 0 : width - column + 1) + extra, 'x');
        copy.print_text(probe);
        copy.flush();
        bool past_the_width = column > width + 1;
        std::string line_end = column > 1 && (extra == 1 || past_the_width) ? "\r\n" : "";
        if (system.output != expected + line_end + probe)
            __builtin_trap();
        system.output = expected;
    }
    return 0;
}
