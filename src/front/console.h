// The console: the few lines the run writes to standard output, and the key-wait prompt.
#pragma once

#include <string>
#include <string_view>

#include "os/host.h"

namespace charweld {

class Console {
public:
    explicit Console(os::Console& host_console) : host_console_(host_console) { }

    // Once at start, before any file is opened: which standard handles are the console, and
    // how wide the console is.
    void probe_console();

    // Clears the console and puts the cursor home; sends nothing when output is redirected.
    void clear_screen();

    // Applies the fit rule, then writes the text (print_line adds a line end).
    void print_text(std::string_view text);
    void print_line(std::string_view text);

    // The failure report, "*Break*" and the prompt: written as they are, without the fit rule.
    void write_raw(std::string_view bytes);

    // Writes out what is waiting for the end of its line.
    void flush();

    // Empties the keyboard's type-ahead when standard input is the console.
    void discard_type_ahead();

    // "Hit any key to return to system", then one key read without echo. The caller decides
    // whether the run wants the prompt; this decides whether there is anyone to answer it.
    void key_wait_prompt();

private:
    void print_redirected(std::string_view text);
    void write_output(std::string_view bytes);
    void advance(unsigned char byte);
    void advance_columns(unsigned width);

    os::Console& host_console_;
    bool stdout_is_console_ = false;
    bool console_tells_columns_ = false;
    unsigned line_width_ = 80;
    // 1-based column where the next character goes, in the console's columns (on a terminal a
    // wide character takes two, a combining mark none), or in bytes when output is redirected.
    unsigned column_ = 1;
    std::string pending_;  // a line's items, written out at its end
};

// True when a text `length` columns wide must start on a new line: it does not fit in what is left
// of the current line and the line is not empty. A text is never broken.
constexpr bool needs_line_end(std::size_t length, unsigned column, unsigned line_width)
{
    long used = static_cast<long>(column) - 1;
    return used != 0 && static_cast<long>(length) > static_cast<long>(line_width) - used;
}

}  // namespace charweld
