#include "front/console.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "front/break_key.h"
#include "front/texts.h"
#include "os/retrying.h"

namespace charweld {
namespace {

constexpr int input = STDIN_FILENO;
constexpr int output = STDOUT_FILENO;

bool is_control(unsigned char byte)
{
    return byte < 0x20 || byte == 0x7F;
}

}  // namespace

void Console::probe_console()
{
    bool terminal[3] = {};
    for (int fd = 0; fd <= 2; ++fd) {
        auto tested = host_.isatty(fd);
        if (tested.error == EBADF)
            // Takes the lowest free number: fd.
            retrying([&] { return host_.open("/dev/null", O_RDWR | O_CLOEXEC, 0); });
        terminal[fd] = tested.ok() && tested.value;
    }
    stdin_is_console_ = terminal[STDIN_FILENO];
    stdout_is_console_ = terminal[STDOUT_FILENO];
    for (int fd : {STDOUT_FILENO, STDERR_FILENO, STDIN_FILENO}) {
        if (!terminal[fd])
            continue;
        auto size = host_.window_size(fd);
        if (size.ok() && size.value.ws_col > 0)
            line_width_ = size.value.ws_col;
        break;
    }
}

void Console::clear_screen()
{
    if (!stdout_is_console_)
        return;
    pending_ += "\x1b[H\x1b[2J";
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
    while (!bytes.empty()) {
        auto written = host_.write(output, bytes.data(), bytes.size());
        if (!written.ok() && written.error == EINTR)
            continue;
        if (!written.ok() || written.value == 0)
            return;
        bytes.remove_prefix(written.value);
    }
}

void Console::discard_type_ahead()
{
    // From a background job, touching the terminal would stop the process (SIGTTOU).
    if (stdin_is_console_ && host_.in_foreground(input))
        host_.discard_input(input);
}

void Console::key_wait_prompt()
{
    // A background job has nobody at the keyboard, and reading would stop it.
    if (!stdin_is_console_ || !stdout_is_console_ || !host_.in_foreground(input))
        return;
    write_raw(texts::line_end);
    write_raw(texts::prompt);

    auto saved = host_.get_terminal(input);
    if (saved.ok()) {
        struct termios quiet = saved.value;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
        quiet.c_cc[VMIN] = 1;
        quiet.c_cc[VTIME] = 0;
        if (host_.set_terminal(input, quiet).ok()) {
            // The pause before keys count: 200 passes of 1000 idle steps.
            volatile unsigned idle = 0;
            for (int pass = 0; pass < 200; ++pass)
                for (int step = 0; step < 1000; ++step)
                    idle = idle + 1;
            host_.discard_input(input);
            read_one_key();
            retrying([&] { return host_.set_terminal(input, saved.value); });
        }
    }
    write_raw(texts::line_end);
}

// Waits for one key (SIGTERM or SIGHUP ends the wait), then swallows the rest of its bytes, so
// that the escape sequence of an arrow or function key does not reach the shell.
void Console::read_one_key()
{
    char key[64];
    for (;;) {
        if (BreakWatch::termination_requested())
            return;
        auto ready = host_.wait_input(input, 100);
        if (!ready.ok() && ready.error != EINTR)
            return;
        if (!ready.ok() || ready.value == 0)
            continue;
        auto got = host_.read(input, key, 1);
        if (!got.ok() && got.error == EINTR)
            continue;
        break;
    }
    for (;;) {
        auto ready = host_.wait_input(input, 30);
        if (!ready.ok() || ready.value == 0)
            return;
        auto got = host_.read(input, key, sizeof key);
        if (!got.ok() || got.value == 0)
            return;
    }
}

}  // namespace charweld
