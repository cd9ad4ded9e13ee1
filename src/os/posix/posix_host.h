// The host on a POSIX system, Linux first: files through descriptors, names with slashes and
// with case, the console a terminal, the break key a signal.
#pragma once

#include <csignal>
#include <string>

#include "os/host.h"
#include "os/posix/system.h"

namespace charweld::os::posix {

class PosixHost final : public Host {
public:
    explicit PosixHost(System& system) : system_(system) { }

    Result<Handle> open(const std::string& path, Access access, Reach reach) override;
    Result<Handle> create(const std::string& path, Reach reach) override;
    Result<std::size_t> read(Handle file, char* into, std::size_t count) override;
    Result<std::size_t> write(Handle file, const char* bytes, std::size_t count) override;
    Result<int> cut(Handle file) override;
    Result<std::size_t> copy(Handle from, Handle to, std::size_t count) override;
    Result<int> sync(Handle file) override;
    Result<int> close(Handle file) override;
    Result<FileInfo> examine(Handle file) override;
    Result<Handle> hold(Handle file, FileId id, const std::string& path) override;

    const NameRules& name_rules() const override;
    Result<std::string> current_directory(char drive) override;
    Result<int> remove(const std::string& path) override;
    Result<int> rename_without_replacing(const std::string& from, const std::string& to) override;

    Failure failure_for(int error, Operation operation) const override;
    bool is_missing(int error) const override;
    bool is_access_refusal(int error) const override;

    CommandLine command_line(int argc, const char* const* argv) override;
    ConsoleInfo probe_console() override;
    void clear_screen() override;
    Result<std::size_t> write_output(std::string_view bytes) override;
    void discard_type_ahead() override;
    bool keyboard_at_hand() override;
    void wait_for_key(void (*pause)()) override;
    void take_over_breaks() override;
    void give_back_breaks() override;

private:
    void read_one_key();
    void sync_directory_of(const std::string& name);

    System& system_;
    bool stdin_is_terminal_ = false;
    bool stdout_is_terminal_ = false;
    bool clear_pending_ = false;  // sent with the next output, in the same write

    static constexpr int watched_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ};
    struct sigaction previous_[std::size(watched_signals)]{};
    bool breaks_taken_ = false;
};

}  // namespace charweld::os::posix
