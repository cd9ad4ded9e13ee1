// The host on a POSIX system, Linux first: files through descriptors, names with slashes and
// with case, the console a terminal, the break key a signal.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "os/host.h"
#include "os/posix/signals.h"
#include "os/posix/system.h"
#include "os/posix/tail_copy.h"
#include "os/posix/terminal.h"

namespace charweld::os::posix {

class PosixHost final : public Host {
public:
    using AtEnd = BreakSignals::AtEnd;

    PosixHost(System& system, AtEnd at_end)
        : system_(system), tail_copy_(system), terminal_(system), break_signals_(at_end)
    {
    }
    PosixHost(const PosixHost&) = delete;
    PosixHost& operator=(const PosixHost&) = delete;

    Result<Handle> open(Handle at, const std::string& path, Access access) override;
    Result<Handle> open_directory(Handle at, const std::string& path) override;
    Result<Handle> create(Handle at, const std::string& path) override;
    Result<Handle> create_private(Handle at, const std::string& name) override;
    Result<std::size_t> read(Handle file, char* into, std::size_t count) override;
    Result<std::size_t> write(Handle file, const char* bytes, std::size_t count) override;
    Result<int> cut(Handle file) override;
    Result<std::size_t> copy(Handle from, Handle to, std::size_t count) override;
    Result<int> reserve(Handle file, std::int64_t size) override;
    Result<int> sync(Handle file) override;
    Result<int> close(Handle file) override;
    Result<Handle> duplicate(Handle file) override;
    Result<FileInfo> examine(Handle file) override;
    Result<FileInfo> examine_name(Handle at, const std::string& path, Look look) override;
    Result<FileInfo> examine_output() override;
    bool is_same_file(const FileInfo& a, const FileInfo& b) const override;
    Result<Permissions> permissions_of(Handle file, const FileInfo& info) override;
    Result<int> give_permissions(Handle file, const FileInfo& info, const Permissions& origin) override;
    Result<Attributes> attributes_of(Handle file) override;
    void give_attributes(Handle file, const Attributes& wanted) override;
    void hold_in_use(Handle file) override;
    Result<Lock> ask_lock(Handle at, const std::string& name) override;
    Result<Place> place_of(Handle at, const std::string& path) override;
    Result<int> rename(Handle from_at, const std::string& from, Handle to_at, const std::string& to,
        Rename how, Handle held) override;
    Result<int> remove(Handle at, const std::string& name, const FileInfo& expected) override;
    Result<int> remove_open(Handle file, Handle at, const std::string& name) override;

    const NameRules& name_rules() const override;
    Result<std::string> current_directory(char drive) override;

    Failure failure_for(int error, Operation operation) const override;
    bool is_missing(int error) const override;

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
    // What fstatat tells of a name's own entry, asked afresh where the system can.
    Result<struct stat> entry_afresh(int at, const std::string& name);
    // Takes away the access list a new file got from its directory's default list, where it
    // has one: it is not what the file's origin allowed.
    Result<int> drop_inherited_access_list(int fd);
    // Gives a new file the access list of its origin: false where the file system holds none.
    bool give_access_list(int fd, std::string list, bool group_kept);
    bool remove_attributes_but(int fd, const std::vector<std::pair<std::string, std::string>>& kept);
    // Repeats a call that a signal interrupts; once a break request has arrived, a call on
    // `fd` that is not a regular file gives up instead, since it may wait for ever.
    template <typename Call> auto until_break(int fd, Call call);

    System& system_;
    // The last device a regular file was examined on, and whether its file system makes file
    // numbers up: both files of a mend lie on one device as a rule, which is then asked once.
    std::uint64_t numbered_device_ = 0;
    bool device_numbers_told_ = false;
    bool numbers_made_up_ = false;
    TailCopy tail_copy_;
    Terminal terminal_;
    BreakSignals break_signals_;
};

}  // namespace charweld::os::posix
