// The console of the Windows host: the command line as Windows keeps it, the console API, and
// the break key as a console control event.
#pragma once

#include "os/host.h"

namespace charweld::os::windows {

class WindowsConsole final : public Console {
public:
    WindowsConsole() = default;
    WindowsConsole(const WindowsConsole&) = delete;
    WindowsConsole& operator=(const WindowsConsole&) = delete;

    CommandLine command_line(int argc, const char* const* argv) override;
    ConsoleInfo probe_console() override;
    void clear_screen() override;
    std::optional<unsigned> output_column() override;
    std::optional<unsigned> columns_of(std::string_view text) override;
    Result<std::size_t> write_output(std::string_view bytes) override;
    Result<std::size_t> write_error_output(std::string_view bytes) override;
    void discard_type_ahead() override;
    bool keyboard_at_hand() override;
    void wait_for_key(void (*pause)()) override;
    void take_over_breaks() override;
    void give_back_breaks() override;

private:
    bool stdin_is_console_ = false;
    bool stdout_is_console_ = false;
};

}  // namespace charweld::os::windows
