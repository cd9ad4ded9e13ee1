// Fuzzes the console: texts of any bytes printed with and without line ends, on a terminal of
// any width or redirected, against a plain model of the fit rule.
#include <cstddef>
#include <cstdint>
#include <string>

#include "front/console.h"
#include "memory_host.h"
#include "os/posix/posix_host.h"

namespace {

class ConsoleHost : public charweld::fuzz::MemoryHost {
public:
    bool terminal = false;
    unsigned short width = 80;
    charweld::os::Result<bool> isatty(int) override { return {terminal, 0}; }
    charweld::os::Result<struct winsize> window_size(int) override
    {
        struct winsize size { };
        size.ws_col = width;
        return {size, 0};
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    ConsoleHost system;
    system.terminal = (data[0] & 1) != 0;
    system.width = static_cast<unsigned short>(data[1]);  // 0: the terminal reports no width
    charweld::os::posix::PosixHost host(system);
    charweld::Console console(host);
    console.probe_console();
    unsigned width = system.terminal && system.width ? system.width : 80;  // a width only where a terminal is
    if (console.line_width() != width)
        __builtin_trap();

    std::string expected;
    unsigned column = 1;
    auto model = [&](char byte) {
        auto value = static_cast<unsigned char>(byte);
        if (system.terminal) {
            expected += (value < 0x20 || value == 0x7F) ? '?' : byte;
            column = column % width + 1;
        } else if (byte == '\r' || byte == '\n') {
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
        if (used != 0 && static_cast<long>(text.size()) > static_cast<long>(width) - used) {
            expected += "\r\n";
            column = 1;
        }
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
        if (console.column() != column)
            __builtin_trap();
    }
    console.flush();
    if (system.output != expected)
        __builtin_trap();
    return 0;
}
