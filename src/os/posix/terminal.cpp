#include "os/posix/terminal.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <string_view>

#include <fcntl.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include "base/break_request.h"
#include "os/in_full.h"
#include "os/posix/descriptors.h"
#include "os/posix/retrying.h"
#include "os/posix/signals.h"

namespace charweld::os::posix {
namespace {

// Writes all of `bytes` to `fd`, retrying interrupted and partial writes; after a refusal the
// rest is dropped.
Result<std::size_t> write_all(System& system, int fd, std::string_view bytes)
{
    return write_in_full(bytes.size(), [&](std::size_t done) {
        return retrying([&] { return system.write(fd, bytes.data() + done, bytes.size() - done); });
    });
}

class NoTerminals final : public Terminals {
public:
    Result<bool> isatty(int) override { return {false, 0}; }
    Result<struct winsize> window_size(int) override { return {{}, ENOTTY}; }
    Result<struct termios> get_terminal(int) override { return {{}, ENOTTY}; }
    Result<int> set_terminal(int, const struct termios&) override { return failed(ENOTTY); }
    Result<int> discard_input(int) override { return failed(ENOTTY); }
    Result<int> wait_input(int, int, const sigset_t&) override { return failed(ENOTTY); }
    bool in_foreground(int) override { return false; }
};

}  // namespace

Terminals& no_terminals()
{
    static NoTerminals terminals;
    return terminals;
}

// The arguments arrive already split: the line is made by joining them with single blanks.
CommandLine Terminal::command_line(int argc, const char* const* argv)
{
    CommandLine line;
    for (int index = 1; index < argc; ++index) {
        line.arguments.emplace_back(argv[index]);
        if (index > 1) {
            line.text += ' ';
            line.origin.push_back(index);
        }
        for (const char* byte = argv[index]; *byte != '\0'; ++byte) {
            line.text += *byte;
            line.origin.push_back(index);
        }
    }
    return line;
}

ConsoleInfo Terminal::probe_console()
{
    bool terminal[3] = {};
    for (int fd = 0; fd <= 2; ++fd) {
        auto tested = terminals_.isatty(fd);
        // Takes the lowest free number: fd. Where there is no null device (an empty /dev), the
        // root directory holds the number: it takes no byte, and no file of the run can take
        // the number and receive console text or a report.
        if (tested.error == EBADF) {
            auto held =
                retrying([&] { return system_.openat(AT_FDCWD, "/dev/null", O_RDWR | O_CLOEXEC, 0); });
            if (!held.ok())
                static_cast<void>(retrying(
                    [&] { return system_.openat(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); }));
        }
        terminal[fd] = tested.ok() && tested.value;
    }
    stdin_is_terminal_ = terminal[input];
    stdout_is_terminal_ = terminal[output];
    ConsoleInfo info{stdout_is_terminal_, 0};
    for (int fd : {STDOUT_FILENO, STDERR_FILENO, STDIN_FILENO}) {
        if (!terminal[fd])
            continue;
        auto size = terminals_.window_size(fd);
        if (size.ok())
            info.line_width = size.value.ws_col;
        break;
    }
    return info;
}

// A terminal whose type is dumb or not told (a shell inside an editor, some consoles of an
// IDE) shows an escape sequence as garbage: there the clear sends nothing.
void Terminal::clear_screen()
{
    const char* type = std::getenv("TERM");
    bool dumb = type == nullptr || *type == '\0' || std::string_view(type) == "dumb";
    if (stdout_is_terminal_ && !dumb)
        clear_pending_ = true;
}

// A terminal tells its cursor only through a question and an answer in the keyboard's stream:
// the run counts the columns itself.
std::optional<unsigned> Terminal::output_column()
{
    return std::nullopt;
}

std::optional<unsigned> Terminal::columns_of(std::string_view)
{
    return std::nullopt;
}

// The clear asked for at the start is not sent on its own: it waits for the first output and
// goes out in the same write, so that the terminal blanks and shows the first line at once, for
// no call of its own. Only output too long for the stack's buffer has it sent just before.
Result<std::size_t> Terminal::write_output(std::string_view bytes)
{
    static constexpr std::string_view clear = "\x1b[H\x1b[2J";
    std::array<char, 256> joined{};
    if (clear_pending_ && bytes.size() <= joined.size() - clear.size()) {
        // The clear goes out with the first line, in one write; allocating nothing.
        clear_pending_ = false;
        auto end = std::copy(clear.begin(), clear.end(), joined.begin());
        end = std::copy(bytes.begin(), bytes.end(), end);
        auto written = write_output({joined.data(), static_cast<std::size_t>(end - joined.begin())});
        return {written.value - std::min(written.value, clear.size()), written.error};
    }
    if (clear_pending_) {
        clear_pending_ = false;
        static_cast<void>(write_output(clear));  // nothing to do if the terminal refuses it
    }
    return write_all(system_, output, bytes);
}

Result<std::size_t> Terminal::write_error_output(std::string_view bytes)
{
    return write_all(system_, STDERR_FILENO, bytes);
}

void Terminal::discard_type_ahead()
{
    // From a background job, touching the terminal would stop the process (SIGTTOU).
    if (keyboard_at_hand())
        static_cast<void>(terminals_.discard_input(input));  // keys left waiting harm nothing
}

bool Terminal::keyboard_at_hand()
{
    // A background job has nobody at the keyboard, and reading would stop it.
    return stdin_is_terminal_ && terminals_.in_foreground(input);
}

void Terminal::wait_for_key(void (*pause)())
{
    // The run waits on no file any more: nothing to interrupt, and the wait must sleep.
    stop_interrupting();
    auto saved = terminals_.get_terminal(input);
    if (!saved.ok())
        return;
    struct termios quiet = saved.value;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
    quiet.c_cc[VMIN] = 1;
    quiet.c_cc[VTIME] = 0;
    ContinueWatch continued;
    if (terminals_.set_terminal(input, quiet).ok()) {
        pause();
        static_cast<void>(terminals_.discard_input(input));  // keys left waiting would end the wait early
        read_one_key(quiet, continued);
        // Where the terminal refuses its old settings back there is nothing left to try.
        static_cast<void>(retrying([&] { return terminals_.set_terminal(input, saved.value); }));
    }
}

// Waits for one key, then swallows the rest of its bytes, so that the escape sequence of an
// arrow or function key does not reach the shell. The wait sleeps until a key or a signal: a
// termination request ends it, and after a stop the prompt's terminal mode is set again. The
// signals are let in only inside the wait, so that none comes between its test and the wait.
void Terminal::read_one_key(const struct termios& quiet, ContinueWatch& continued)
{
    sigset_t watched, during;
    sigemptyset(&watched);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGALRM, SIGCONT})
        sigaddset(&watched, signal);
    pthread_sigmask(SIG_BLOCK, &watched, &during);
    char key[64];
    for (;;) {
        if (termination_requested())
            break;
        // From a background job, touching the terminal would stop the process again (SIGTTOU).
        if (continued.resumed() && terminals_.in_foreground(input)) {
            continued.clear();
            static_cast<void>(retrying([&] { return terminals_.set_terminal(input, quiet); }));
        }
        auto ready = terminals_.wait_input(input, -1, during);
        if (!ready.ok() && ready.error != EINTR)
            break;
        if (!ready.ok() || ready.value == 0)
            continue;
        auto got = system_.read(input, key, 1);
        if (!got.ok() && got.error == EINTR)
            continue;
        break;
    }
    pthread_sigmask(SIG_SETMASK, &during, nullptr);
    if (termination_requested())
        return;
    for (;;) {
        auto ready = terminals_.wait_input(input, 30, during);
        if (!ready.ok() || ready.value == 0)
            return;
        auto got = system_.read(input, key, sizeof key);
        if (!got.ok() || got.value == 0)
            return;
    }
}

}  // namespace charweld::os::posix
