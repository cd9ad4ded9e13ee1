#include "front/console.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/display_width.h"
#include "base/texts.h"
#include "base/utf8.h"

namespace charweld {
namespace {

bool is_control(unsigned char byte)
{
    return byte < 0x20 || byte == 0x7F;
}

// A piece of a text as the console shows it: the bytes sent, the columns they take, and how
// many bytes of the text they stand for.
struct Piece {
    std::string_view bytes;
    unsigned width = 1;
    std::size_t taken = 1;
};

// The piece of `text` that starts it on a terminal. A name must not be able to send escape
// sequences to the console: controls show as '?', the C1 ones too, whether a byte of their own
// (0x80 to 0x9F outside a character) or a character (U+0080 to U+009F). A byte that begins no
// character shows as the terminal's one-column sign for it.
Piece piece_on_console(std::string_view text)
{
    static constexpr std::string_view question = "?";
    utf8::Sequence sequence = utf8::first_sequence(text);
    if (sequence.length > 1 && sequence.code > 0x9F)
        return {text.substr(0, sequence.length), display_width(sequence.code), sequence.length};
    auto byte = static_cast<unsigned char>(text[0]);
    bool control = sequence.length > 1 || is_control(byte) || (byte >= 0x80 && byte <= 0x9F);
    return {control ? question : text.substr(0, 1), 1, std::max<std::size_t>(sequence.length, 1)};
}

// The key-wait prompt's pause before keys count, so that a key already on its way when the
// prompt shows does not end the wait: a busy count of 200 passes of 1000 idle steps, not a
// timed wait, brief on current hardware. Keys typed before or during it are discarded after.
void pause_before_keys()
{
    volatile unsigned idle = 0;
    for (int pass = 0; pass < 200; ++pass)
        for (int step = 0; step < 1000; ++step)
            idle = idle + 1;
}

}  // namespace

void Console::probe_console()
{
    os::ConsoleInfo info = host_console_.probe_console();
    stdout_is_console_ = info.stdout_is_console;
    console_tells_columns_ = info.tells_columns;
    if (info.line_width > 0)
        line_width_ = info.line_width;
}

void Console::clear_screen()
{
    if (!stdout_is_console_)
        return;
    host_console_.clear_screen();
    column_ = 1;
}

void Console::print_text(std::string_view text)
{
    if (!stdout_is_console_) {
        print_redirected(text);
        return;
    }
    std::vector<Piece> pieces;
    std::string shown;
    unsigned columns = 0;
    for (std::size_t i = 0; i < text.size(); i += pieces.back().taken) {
        pieces.push_back(piece_on_console(text.substr(i)));
        shown += pieces.back().bytes;
        columns += pieces.back().width;
    }
    // A console that keeps a cursor of its own tells where the text goes, once what waits is
    // on it, and how many of its columns the text takes.
    if (console_tells_columns_) {
        flush();
        column_ = host_console_.output_column().value_or(column_);
        columns = host_console_.columns_of(shown).value_or(columns);
    }
    if (needs_line_end(columns, column_, line_width_)) {
        pending_ += texts::line_end;
        column_ = 1;
    }
    pending_ += shown;
    for (const Piece& piece : pieces)
        advance_columns(piece.width);
}

// Every byte counts one column, a line end in the text is a line end, a zero byte goes nowhere.
void Console::print_redirected(std::string_view text)
{
    if (needs_line_end(text.size(), column_, line_width_)) {
        pending_ += texts::line_end;
        column_ = 1;
    }
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte == '\r' || byte == '\n') {
            pending_ += texts::line_end;
            column_ = 1;
        } else if (byte != 0) {
            pending_ += c;
            advance(byte);
        }
    }
}

void Console::print_line(std::string_view text)
{
    print_text(text);
    write_raw(texts::line_end);
}

void Console::write_raw(std::string_view bytes)
{
    for (char c : bytes)
        advance(static_cast<unsigned char>(c));
    if (pending_.empty()) {
        write_output(bytes);  // allocates nothing: the report may follow a lack of memory
        return;
    }
    pending_ += bytes;
    flush();
}

void Console::flush()
{
    write_output(pending_);
    pending_.clear();
}

void Console::advance(unsigned char byte)
{
    if (byte == '\r' || byte == '\n') {
        column_ = 1;
        return;
    }
    if (stdout_is_console_)
        advance_columns(1);
    else
        ++column_;  // redirected output just counts on
}

// On a terminal the cursor wraps to the next line past the last column, and a wide character
// that finds one column left goes whole to the next line.
void Console::advance_columns(unsigned width)
{
    if (width == 0)
        return;
    if (column_ + width - 1 > line_width_)
        column_ = 1;
    column_ += width;
    if (column_ > line_width_)
        column_ = 1;
}

// Output that cannot be written is dropped: the console never fails the run.
void Console::write_output(std::string_view bytes)
{
    static_cast<void>(host_console_.write_output(bytes));
}

void Console::discard_type_ahead()
{
    host_console_.discard_type_ahead();
}

void Console::key_wait_prompt()
{
    if (!stdout_is_console_ || !host_console_.keyboard_at_hand())
        return;
    write_raw(texts::line_end);
    write_raw(texts::prompt);
    host_console_.wait_for_key(pause_before_keys);
    write_raw(texts::line_end);
}

}  // namespace charweld
