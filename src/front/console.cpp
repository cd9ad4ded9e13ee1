#include "front/console.h"

#include <string>

#include "base/texts.h"

namespace charweld {
namespace {

bool is_control(unsigned char byte)
{
    return byte < 0x20 || byte == 0x7F;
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
    stdin_is_console_ = info.stdin_is_console;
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
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (stdout_is_console_) {
            // A name must not be able to send escape sequences to the terminal.
            char shown = is_control(byte) ? '?' : c;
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
    if (!stdin_is_console_ || !stdout_is_console_ || !host_.keyboard_at_hand())
        return;
    write_raw(texts::line_end);
    write_raw(texts::prompt);
    host_.wait_for_key(pause_before_keys);
    write_raw(texts::line_end);
}

}  // namespace charweld
