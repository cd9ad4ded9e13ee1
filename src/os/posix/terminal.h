// The console of the POSIX host, a terminal where there is one: the command line, the standard
// descriptors probed, the clear sent with the next line, the prompt's wait for a key, and the
// break key's signals (signals.h).
#pragma once

#include <iterator>
#include <optional>
#include <string_view>

#include "os/host.h"
#include "os/posix/signals.h"
#include "os/posix/system.h"

namespace charweld::os::posix {

class Terminal final : public Console {
public:
    // What becomes of the signal dispositions the run took over, at its end.
    enum class AtEnd {
        restore,  // put back, for a process that goes on after the run
        left,     // left as they are: the process ends with the run, and they with it
    };

    Terminal(System& system, Terminals& terminals, AtEnd at_end)
        : system_(system), terminals_(terminals), at_end_(at_end)
    {
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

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
    void read_one_key(const struct termios& quiet, ContinueWatch& continued);

    System& system_;
    Terminals& terminals_;
    AtEnd at_end_;
    struct sigaction previous_[std::size(watched_signals)]{};
    bool breaks_taken_ = false;
    bool stdin_is_terminal_ = false;
    bool stdout_is_terminal_ = false;
    bool clear_pending_ = false;  // sent with the next output, in the same write
};

// Terminals where no descriptor is one: the console of a process that has none of its own.
Terminals& no_terminals();

}  // namespace charweld::os::posix
