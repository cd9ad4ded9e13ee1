// The console of the POSIX host, a terminal where there is one, and the break key's signals:
// the standard descriptors probed, the clear sent with the next line, the prompt's wait for a
// key, and the signal dispositions taken over for the run and given back at its end.
#pragma once

#include <csignal>
#include <iterator>
#include <optional>
#include <string_view>

#include "os/host.h"
#include "os/posix/system.h"

namespace charweld::os::posix {

class Terminal {
public:
    // What becomes of the signal dispositions the run took over, at its end.
    enum class AtEnd {
        restore,  // put back, for a process that goes on after the run
        left,     // left as they are: the process ends with the run, and they with it
    };

    Terminal(System& system, AtEnd at_end) : system_(system), at_end_(at_end) { }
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
    void take_over_breaks();
    void give_back_breaks();

private:
    void read_one_key(const struct termios& quiet);

    System& system_;
    AtEnd at_end_;
    bool stdin_is_terminal_ = false;
    bool stdout_is_terminal_ = false;
    bool clear_pending_ = false;  // sent with the next output, in the same write

    static constexpr int watched_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ, SIGALRM};
    struct sigaction previous_[std::size(watched_signals)]{};
    bool breaks_taken_ = false;
};

}  // namespace charweld::os::posix
