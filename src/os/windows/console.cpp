// The console of the Windows host and its break key: the command line, the standard handles
// probed, the console written to in characters, the prompt's wait for a key, and the console control
// handler that turns the break key and the console's closing into break requests.
#include "os/windows/console.h"

#include <windows.h>

#include <algorithm>
#include <atomic>

#include "base/break_request.h"
#include "base/display_width.h"
#include "os/in_full.h"
#include "os/windows/handles.h"
#include "os/windows/text.h"

namespace charweld::os::windows {
namespace {

// ---- breaks. The control handler runs on a thread of its own.

HANDLE main_thread = nullptr;
HANDLE run_ended = nullptr;  // set by the run once its files are closed
std::atomic<bool> breaks_taken{false};
// While the prompt waits for its key, the break key and the end of the console are that key:
// the handler sets `key_wait_ended` and nothing else. (Ctrl+Break reaches the handler even with
// processed input off, and wine's console sends Ctrl+C there too.)
std::atomic<bool> key_waiting{false};
HANDLE key_wait_ended = nullptr;

// How long a break keeps interrupting a call that waits, and how long the handler of a closing
// console waits for the run to close its files (Windows ends the process after 5 s).
constexpr DWORD interrupt_interval_ms = 10;
constexpr DWORD interrupting_ms = 2000;
constexpr DWORD termination_wait_ms = 4500;

// A call entered just after a cancellation would wait on uncancelled: the handler interrupts
// until the run ends or the bound passes.
void interrupt_until_run_ends(DWORD bound_ms)
{
    // The prompt waits on no file: it is not interrupted.
    for (DWORD waited = 0; waited < bound_ms && !key_waiting; waited += interrupt_interval_ms) {
        if (main_thread != nullptr)
            CancelSynchronousIo(main_thread);
        if (run_ended == nullptr || WaitForSingleObject(run_ended, interrupt_interval_ms) == WAIT_OBJECT_0)
            return;
    }
}

BOOL WINAPI on_control_event(DWORD event)
{
    if (!breaks_taken)
        return TRUE;  // the run is over: the process ends with its own status
    bool at_prompt = key_waiting;
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        if (at_prompt) {
            SetEvent(key_wait_ended);
            return TRUE;
        }
        request_break(BreakRequest::interrupt);
        interrupt_until_run_ends(interrupting_ms);
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // The process ends when this returns: not before the run has closed its files.
        request_break(BreakRequest::termination);
        if (at_prompt)
            SetEvent(key_wait_ended);
        interrupt_until_run_ends(termination_wait_ms);
        return TRUE;
    default:
        return FALSE;
    }
}

}  // namespace

// Windows keeps the command line as one text: the program's name is skipped, argv unused.
CommandLine WindowsConsole::command_line(int, const char* const*)
{
    std::string tail = command_tail_of(GetCommandLineW());
    return {tail, {}, arguments_of(tail)};
}

ConsoleInfo WindowsConsole::probe_console()
{
    static constexpr DWORD handles[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    bool console[3] = {};
    for (std::size_t i = 0; i < std::size(handles); ++i) {
        HANDLE h = standard(handles[i]);
        if (h == nullptr || h == INVALID_HANDLE_VALUE) {
            // A closed standard handle goes to the null device, as every write then can.
            HANDLE null = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
            if (null != INVALID_HANDLE_VALUE)
                SetStdHandle(handles[i], null);
            continue;
        }
        DWORD mode = 0;
        console[i] = GetConsoleMode(h, &mode) != 0;
    }
    stdin_is_console_ = console[0];
    stdout_is_console_ = console[1];
    ConsoleInfo info{stdout_is_console_, 0, stdout_is_console_};
    for (std::size_t i : {1U, 2U}) {
        CONSOLE_SCREEN_BUFFER_INFO screen{};
        if (console[i] && GetConsoleScreenBufferInfo(standard(handles[i]), &screen) && screen.dwSize.X > 0) {
            info.line_width = static_cast<unsigned>(screen.dwSize.X);
            break;
        }
    }
    return info;
}

// Blanks the whole buffer, light grey on black, and puts the cursor home.
void WindowsConsole::clear_screen()
{
    if (!stdout_is_console_)
        return;
    HANDLE output = standard(STD_OUTPUT_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO screen{};
    if (!GetConsoleScreenBufferInfo(output, &screen))
        return;
    auto cells = static_cast<DWORD>(screen.dwSize.X) * static_cast<DWORD>(screen.dwSize.Y);
    COORD home{0, 0};
    DWORD done = 0;
    constexpr WORD light_grey_on_black = FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE;
    FillConsoleOutputCharacterW(output, L' ', cells, home, &done);
    FillConsoleOutputAttribute(output, light_grey_on_black, cells, home, &done);
    SetConsoleTextAttribute(output, light_grey_on_black);
    SetConsoleCursorPosition(output, home);
}

std::optional<unsigned> WindowsConsole::output_column()
{
    CONSOLE_SCREEN_BUFFER_INFO screen{};
    if (!GetConsoleScreenBufferInfo(standard(STD_OUTPUT_HANDLE), &screen) || screen.dwCursorPosition.X < 0)
        return std::nullopt;
    return static_cast<unsigned>(screen.dwCursorPosition.X) + 1;
}

// The console gives every character a cell of its own, a combining mark too (the display of
// the mark may still join it to the letter before), and an East Asian wide character or an
// emoji two. The console cannot be asked before the text is written (a screen buffer that is
// not shown counts wide characters as one cell under wine), so the count is made here.
std::optional<unsigned> WindowsConsole::columns_of(std::string_view text)
{
    std::wstring wide = wide_of(text);
    unsigned columns = 0;
    for (std::size_t i = 0; i < wide.size(); ++i) {
        auto code = static_cast<char32_t>(wide[i]);
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
            wide[i + 1] <= 0xDFFF)
            code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<char32_t>(wide[++i]) - 0xDC00);
        columns += std::max(display_width(code), 1U);
    }
    return columns;
}

// Only a report goes there, to a file or a pipe: bytes as they are, no console of its own.
Result<std::size_t> WindowsConsole::write_error_output(std::string_view bytes)
{
    return write_all(standard(STD_ERROR_HANDLE), bytes);
}

Result<std::size_t> WindowsConsole::write_output(std::string_view bytes)
{
    HANDLE output = standard(STD_OUTPUT_HANDLE);
    if (stdout_is_console_) {
        // The console takes characters: names show as they were typed.
        std::wstring text = wide_of(bytes);
        auto written = write_in_full(text.size(), [&](std::size_t done) -> Result<std::size_t> {
            DWORD put = 0;
            auto part = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 16384));
            if (!WriteConsoleW(output, text.data() + done, part, &put, nullptr))
                return {0, last_error()};
            return {put, 0};
        });
        return {written.ok() ? bytes.size() : 0, written.error};
    }
    return write_all(output, bytes);
}

void WindowsConsole::discard_type_ahead()
{
    if (stdin_is_console_)
        FlushConsoleInputBuffer(standard(STD_INPUT_HANDLE));
}

// A console has no background jobs: whoever owns it is at its keyboard.
bool WindowsConsole::keyboard_at_hand()
{
    return stdin_is_console_;
}

namespace {

bool is_modifier(WORD key)
{
    return key == VK_SHIFT || key == VK_CONTROL || key == VK_MENU || key == VK_CAPITAL || key == VK_NUMLOCK ||
        key == VK_SCROLL || key == VK_LWIN || key == VK_RWIN;
}

// Empties the type-ahead. Some consoles (wine's on a terminal) take in the keys typed before
// their first read only while the buffer is looked at, a little at a time: it is looked at
// and emptied for a short while, so that those keys go too.
void empty_type_ahead(HANDLE input)
{
    constexpr DWORD settle_ms = 300, step_ms = 20;
    for (DWORD waited = 0; waited < settle_ms; waited += step_ms) {
        INPUT_RECORD record{};
        DWORD seen = 0;
        WaitForSingleObject(input, 0);
        PeekConsoleInputW(input, &record, 1, &seen);
        FlushConsoleInputBuffer(input);
        Sleep(step_ms);
    }
    FlushConsoleInputBuffer(input);
}

}  // namespace

void WindowsConsole::wait_for_key(void (*pause)())
{
    HANDLE input = standard(STD_INPUT_HANDLE);
    DWORD saved = 0;
    if (!GetConsoleMode(input, &saved))
        return;
    // Keys come one by one, unechoed, Ctrl+C among them.
    DWORD quiet = saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT);
    if (!SetConsoleMode(input, quiet))
        return;
    pause();
    empty_type_ahead(input);
    // Sleeps until a key, the break key or the end of the console.
    if (key_wait_ended == nullptr)
        key_wait_ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ResetEvent(key_wait_ended);
    key_waiting = true;
    const HANDLE waited_for[] = {input, key_wait_ended};
    for (bool pressed = false; !pressed && !termination_requested();) {
        DWORD ready = WaitForMultipleObjects(2, waited_for, FALSE, INFINITE);
        INPUT_RECORD record{};
        DWORD got = 0;
        if (ready != WAIT_OBJECT_0)
            break;
        if (!ReadConsoleInputW(input, &record, 1, &got)) {
            // A break's interrupting may cancel the read: the wait goes on.
            if (GetLastError() == ERROR_OPERATION_ABORTED)
                continue;
            break;
        }
        pressed = got == 1 && record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown &&
            !is_modifier(record.Event.KeyEvent.wVirtualKeyCode);
    }
    key_waiting = false;
    // The key's release and anything after it go too, so that they do not reach the shell.
    FlushConsoleInputBuffer(input);
    SetConsoleMode(input, saved);
}

void WindowsConsole::take_over_breaks()
{
    reset_break_requests();
    if (run_ended == nullptr)
        run_ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    else
        ResetEvent(run_ended);
    if (main_thread == nullptr) {
        HANDLE process = GetCurrentProcess();
        DuplicateHandle(process, GetCurrentThread(), process, &main_thread, 0, FALSE, DUPLICATE_SAME_ACCESS);
    }
    breaks_taken = true;
    SetConsoleCtrlHandler(on_control_event, TRUE);
}

// The files are closed: a handler that waits for that may let the process end. The handler
// stays in place, so that a late break cannot end the process with a status of its own.
void WindowsConsole::give_back_breaks()
{
    breaks_taken = false;
    if (run_ended != nullptr)
        SetEvent(run_ended);
}

}  // namespace charweld::os::windows
