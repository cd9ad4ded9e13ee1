#include "front/console.h"

#include <string>

#include "base/texts.h"

namespace charweld {
namespace {

bool is_control(unsigned char byte)
{
    return byte < 0x20 || byte == 0x7F;
}

// The length of the well-formed UTF-8 sequence that `text` starts with, or 0.
std::size_t utf8_length(std::string_view text)
{
    auto at = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0U; };
    auto follows = [&](std::size_t i, unsigned low = 0x80, unsigned high = 0xBF) {
        return at(i) >= low && at(i) <= high;
    };
    unsigned lead = at(0);
    if (lead >= 0xC2 && lead <= 0xDF)
        return follows(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        unsigned low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
        return follows(1, low, high) && follows(2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        unsigned low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
        return follows(1, low, high) && follows(2) && follows(3) ? 4 : 0;
    }
    return 0;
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
    if (needs_line_end(text.size(), column_, line_width_)) {
        pending_ += texts::line_end;
        column_ = 1;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        auto byte = static_cast<unsigned char>(c);
        if (stdout_is_console_) {
            // A name must not be able to send escape sequences to the console: controls show
            // as '?', the C1 ones too, whether a byte of their own (0x80 to 0x9F outside a
            // character) or a character (U+0080 to U+009F).
            std::size_t length = utf8_length(text.substr(i));
            if (length > 1 && !(byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F)) {
                for (char part : text.substr(i, length)) {
                    pending_ += part;
                    advance(static_cast<unsigned char>(part));
                }
                i += length - 1;
                continue;
            }
            i += length > 1 ? length - 1 : 0;
            char shown = length > 1 || is_control(byte) || (byte >= 0x80 && byte <= 0x9F) ? '?' : c;
            pending_ += shown;
            advance(static_cast<unsigned char>(shown));
        } else if (byte == '\r' || byte == '\n') {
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
    ++column_;
    // On a terminal the cursor wraps to the next line; redirected output just counts on.
    if (stdout_is_console_ && column_ > line_width_)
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
