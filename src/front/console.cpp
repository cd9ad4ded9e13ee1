#include "front/console.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/display_width.h"
#include "base/texts.h"

namespace charweld {
namespace {

bool is_control(unsigned char byte)
{
    return byte < 0x20 || byte == 0x7F;
}

// The well-formed UTF-8 sequence that `text` starts with: its length (0 for none) and the
// character it encodes.
struct Sequence {
    std::size_t length = 0;
    char32_t code = 0;
};

Sequence utf8_sequence(std::string_view text)
{
    auto at = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0U; };
    auto follows = [&](std::size_t i, unsigned low = 0x80, unsigned high = 0xBF) {
        return at(i) >= low && at(i) <= high;
    };
    auto decoded = [&](std::size_t length, unsigned lead_bits) {
        char32_t code = at(0) & lead_bits;
        for (std::size_t i = 1; i < length; ++i)
            code = (code << 6) | (at(i) & 0x3F);
        return Sequence{length, code};
    };
    unsigned lead = at(0);
    if (lead >= 0xC2 && lead <= 0xDF)
        return follows(1) ? decoded(2, 0x1F) : Sequence{};
    if (lead >= 0xE0 && lead <= 0xEF) {
        unsigned low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
        return follows(1, low, high) && follows(2) ? decoded(3, 0x0F) : Sequence{};
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        unsigned low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
        return follows(1, low, high) && follows(2) && follows(3) ? decoded(4, 0x07) : Sequence{};
    }
    return {};
}

// A piece of a text as the console shows it: the bytes sent, the columns they take, and how
// many bytes of the text they stand for.
struct Shown {
    std::string_view bytes;
    unsigned width = 1;
    std::size_t taken = 1;
};

// The piece of `text` that starts it on a terminal. A name must not be able to send escape
// sequences to the console: controls show as '?', the C1 ones too, whether a byte of their own
// (0x80 to 0x9F outside a character) or a character (U+0080 to U+009F). A byte that begins no
// character shows as the terminal's one-column sign for it.
Shown shown_on_console(std::string_view text)
{
    static constexpr std::string_view question = "?";
    Sequence sequence = utf8_sequence(text);
    if (sequence.length > 1 && sequence.code > 0x9F)
        return {text.substr(0, sequence.length), display_width(sequence.code), sequence.length};
    auto byte = static_cast<unsigned char>(text[0]);
    bool control = sequence.length > 1 || is_control(byte) || (byte >= 0x80 && byte <= 0x9F);
    return {control ? question : text.substr(0, 1), 1, std::max<std::size_t>(sequence.length, 1)};
}

// The pause before keys count: 200 passes of 1000 idle steps.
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
    os::ConsoleInfo info = host_.probe_console();
    stdout_is_console_ = info.stdout_is_console;
    console_tells_columns_ = info.tells_columns;
    if (info.line_width > 0)
        line_width_ = info.line_width;
}

void Console::clear_screen()
{
    if (!stdout_is_console_)
        return;
    host_.clear_screen();
    column_ = 1;
}

void Console::print_text(std::string_view text)
{
    if (!stdout_is_console_) {
        print_redirected(text);
        return;
    }
    std::vector<Shown> pieces;
    std::string shown;
    unsigned columns = 0;
    for (std::size_t i = 0; i < text.size(); i += pieces.back().taken) {
        pieces.push_back(shown_on_console(text.substr(i)));
        shown += pieces.back().bytes;
        columns += pieces.back().width;
    }
    // A console that keeps a cursor of its own tells where the text goes, once what waits is
    // on it, and how many of its columns the text takes.
    if (console_tells_columns_) {
        flush();
        column_ = host_.output_column().value_or(column_);
        columns = host_.columns_of(shown).value_or(columns);
    }
    if (needs_line_end(columns, column_, line_width_)) {
        pending_ += texts::line_end;
        column_ = 1;
    }
    pending_ += shown;
    for (const Shown& piece : pieces)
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
        emit(bytes);  // allocates nothing: the report may follow a lack of memory
        return;
    }
    pending_ += bytes;
    flush();
}

void Console::flush()
{
    emit(pending_);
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
void Console::emit(std::string_view bytes)
{
    static_cast<void>(host_.write_output(bytes));
}

void Console::discard_type_ahead()
{
    host_.discard_type_ahead();
}

void Console::key_wait_prompt()
{
    if (!stdout_is_console_ || !host_.keyboard_at_hand())
        return;
    write_raw(texts::line_end);
    write_raw(texts::prompt);
    host_.wait_for_key(pause_before_keys);
    write_raw(texts::line_end);
}

}  // namespace charweld
