// The host on Windows: files through Win32 handles opened by UTF-16 names, names with drive
// letters, both separators and no case. Its console, with the break key, is console.h.
#pragma once

#include <map>
#include <string>

#include "os/host.h"

namespace charweld::os::windows {

class WindowsFiles final : public Files {
public:
    WindowsFiles() = default;
    WindowsFiles(const WindowsFiles&) = delete;
    WindowsFiles& operator=(const WindowsFiles&) = delete;

    Result<Handle> open(Handle at, const std::string& path, Access access) override;
    Result<Handle> open_directory(Handle at, const std::string& path) override;
    Result<Handle> create(Handle at, const std::string& path) override;
    Result<Handle> create_private(Handle at, const std::string& name) override;
    Result<std::size_t> read(Handle file, char* into, std::size_t count) override;
    Result<std::size_t> write(Handle file, const char* bytes, std::size_t count) override;
    Result<int> truncate(Handle file) override;
    Result<std::size_t> copy(Handle from, Handle to, std::size_t count, std::int64_t final_size) override;
    Result<int> sync(Handle file) override;
    Result<int> close(Handle file) override;
    Result<Handle> duplicate(Handle file) override;
    Result<FileInfo> fstat(Handle file) override;
    Result<FileInfo> fstatat(Handle at, const std::string& path, Look look) override;
    Result<FileInfo> stat_output() override;
    bool is_same_file(const FileInfo& a, const FileInfo& b) const override;
    Result<Permissions> permissions_of(Handle file, const FileInfo& info) override;
    Result<int> give_permissions(Handle file, const FileInfo& info, const Permissions& origin) override;
    Result<Attributes> attributes_of(Handle file) override;
    void give_attributes(Handle file, const Attributes& wanted) override;
    void lock(Handle file) override;
    Result<Lock> test_lock(Handle at, const std::string& name) override;
    Result<Entry> entry_of(Handle at, const std::string& path) override;
    Result<int> renameat(Handle from_at, const std::string& from, Handle to_at, const std::string& to,
        Rename how, Handle held) override;
    Result<int> remove(Handle at, const std::string& name, const FileInfo& expected) override;
    Result<int> remove_open(Handle file, Handle at, const std::string& name) override;

    const NameRules& name_rules() const override;
    Result<std::string> current_directory(char drive) override;

    Failure failure_for(int error, Operation operation) const override;
    bool is_missing(int error) const override;

private:
    // A name in the directory held as `at`, written out in full, or the name itself where `at`
    // is no directory held.
    std::wstring name_in(Handle at, const std::string& path) const;

    // Whether `file` is a serial device (COM1, AUX), told once per handle; such a device is
    // then read in short waits.
    bool is_serial(Handle file);
    // Reads a serial device in short waits, until bytes come or a break is requested.
    Result<std::size_t> read_serial(Handle file, char* into, unsigned long count);

    // The directories the run holds, by the names they were opened by. A directory a handle is
    // held on without sharing its deletion cannot be renamed or removed by anyone while it is
    // held (wine does not keep to that).
    std::map<Handle, std::wstring> directories_;
    Handle serial_probed_ = no_handle;
    bool serial_ = false;
};

}  // namespace charweld::os::windows
