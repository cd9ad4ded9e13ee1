// The host on a POSIX system, Linux first: files through descriptors, names with slashes and
// with case; its console, a terminal (terminal.h); and the two together over one system.
#pragma once

#include <string>
#include <vector>

#include "os/host.h"
#include "os/posix/system.h"
#include "os/posix/tail_copy.h"
#include "os/posix/terminal.h"

namespace charweld::os::posix {

class PosixFiles final : public Files {
public:
    explicit PosixFiles(System& system) : system_(system), tail_copy_(system) { }
    PosixFiles(const PosixFiles&) = delete;
    PosixFiles& operator=(const PosixFiles&) = delete;

    Result<Handle> open(Handle at, const std::string& path, Access access) override;
    Result<Handle> open_directory(Handle at, const std::string& path) override;
    Result<Handle> create(Handle at, const std::string& path) override;
    Result<Handle> create_private(Handle at, const std::string& name) override;
    Result<std::size_t> read(Handle file, char* into, std::size_t count) override;
    Result<std::size_t> write(Handle file, const char* bytes, std::size_t count) override;
    Result<int> truncate(Handle file) override;
    Result<std::size_t> copy(Handle from, Handle to, std::size_t count, std::int64_t final_size) override
    {
        return tail_copy_.copy(from, to, count, final_size);
    }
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
    // What fstatat tells of a name's own entry, asked afresh where the system can.
    Result<struct stat> entry_afresh(int at, const std::string& name);
    // Takes away the access list a new file got from its directory's default list, where it
    // has one: it is not what the file's origin allowed.
    Result<int> drop_inherited_access_list(int fd);
    // Gives a new file the access list of its origin: false where the file system holds none.
    bool give_access_list(int fd, std::string list, bool group_kept);
    bool remove_attributes_but(int fd, const std::vector<std::pair<std::string, std::string>>& kept);

    System& system_;
    // The last device a regular file was looked at on, and whether its file system makes file
    // numbers up: both files of a mend lie on one device as a rule, which is then asked once.
    std::uint64_t numbered_device_ = 0;
    bool device_numbers_told_ = false;
    bool numbers_made_up_ = false;
    TailCopy tail_copy_;
};

// The host whole: the files and the console over one system, as the run takes them.
struct PosixHost {
    PosixHost(System& system, Terminals& terminals, Terminal::AtEnd at_end)
        : files(system), terminal(system, terminals, at_end)
    {
    }
    operator Host() { return {files, terminal}; }

    PosixFiles files;
    Terminal terminal;
};

}  // namespace charweld::os::posix
