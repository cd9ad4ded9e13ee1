// The console of the POSIX host, a terminal where there is one: the standard descriptors
// probed, the clear sent with the next line, and the prompt's wait for a key. The break key's
// signals are in signals.h.
#pragma once

#include <optional>
#include <string_view>

#include "os/host.h"
#include "os/posix/system.h"

namespace charweld::os::posix {

class ContinueWatch;

class Terminal {
public:
    explicit Terminal(System& system) : system_(system) { }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // What the host's calls of the same names do.
    ConsoleInfo probe_console();
    void clear_screen();
    std::optional<unsigned> output_column();
    std::optional<unsigned> columns_of(std::string_view text);
    Result<std::size_t> write_output(std::string_view bytes);
    Result<std::size_t> write_error_output(std::string_view bytes);
    void discard_type_ahead();
    bool keyboard_at_hand();
    void wait_for_key(void (*pause)());

private:
    void read_one_key(const struct termios& quiet, ContinueWatch& continued);

    System& system_;
    bool stdin_is_terminal_ = false;
    bool stdout_is_terminal_ = false;
    bool clear_pending_ = false;  // sent with the next output, in the same write
};

}  // namespace charweld::os::posix
