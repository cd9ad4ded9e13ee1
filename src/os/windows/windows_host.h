// The host on Windows: files through Win32 handles opened by UTF-16 names, names with drive
// letters, both separators and no case, the console through the console API, the break key a
// console control event.
#pragma once

#include <string>

#include "os/host.h"

namespace charweld::os::windows {

class WindowsHost final : public Host {
public:
    WindowsHost() = default;
    WindowsHost(const WindowsHost&) = delete;
    WindowsHost& operator=(const WindowsHost&) = delete;

    Result<Handle> open(const std::string& path, Access access, Reach reach) override;
    Result<Handle> create(const std::string& path, Reach reach) override;
    Result<std::size_t> read(Handle file, char* into, std::size_t count) override;
    Result<std::size_t> write(Handle file, const char* bytes, std::size_t count) override;
    Result<int> cut(Handle file) override;
    Result<std::size_t> copy(Handle from, Handle to, std::size_t count) override;
    Result<int> reserve(Handle file, std::int64_t size) override;
    Result<int> sync(Handle file) override;
    Result<int> close(Handle file) override;
    Result<FileInfo> examine(Handle file) override;
    Result<FileInfo> examine_name(const std::string& path) override;
    Result<FileInfo> examine_output() override;
    bool is_same_file(const FileInfo& a, const FileInfo& b) const override;
    bool belongs_to_user(const FileInfo& info) override;
    Result<Permissions> permissions_of(Handle file, const FileInfo& info) override;
    Result<int> give_permissions(Handle file, const FileInfo& info, const Permissions& origin) override;
    Result<Handle> create_private(const std::string& path) override;
    Result<Handle> duplicate(Handle file) override;
    bool give_attributes(Handle file, Handle like) override;

    const NameRules& name_rules() const override;
    Result<std::string> current_directory(char drive) override;
    Result<int> remove(const std::string& path, const FileInfo& like) override;
    Result<int> remove_open(Handle file, const std::string& path) override;
    std::string replaced_name(const std::string& path) override;
    Result<int> rename_without_replacing(const std::string& from, const std::string& to) override;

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
    // Whether `file` is a serial device (COM1, AUX), told once per handle; such a device is
    // then read in short waits.
    bool is_serial(Handle file);
    // Reads a serial device in short waits, until bytes come or a break is requested.
    Result<std::size_t> read_serial(Handle file, char* into, unsigned long count);

    Handle serial_probed_ = no_handle;
    bool serial_ = false;
    bool stdin_is_console_ = false;
    bool stdout_is_console_ = false;
};

}  // namespace charweld::os::windows
