// A system for in-process runs: the real calls, except that standard output is captured and any
// call can be made to fail. The host is given its terminals apart from it: no_terminals(), or
// test_system.h's TestTerminals.
#pragma once

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <climits>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include "os/posix/posix_host.h"
#include "os/posix/system.h"
#include "test_system.h"

namespace charweld::test {

enum class Call {
    open,
    read,
    write,
    ftruncate,
    fsync,
    close,
    fstat,
    getcwd,
    unlink,
    rename_noreplace,  // renameat2 with RENAME_NOREPLACE
    rename_exchange,   // renameat2 with RENAME_EXCHANGE
    link,
    rename,
    flock,
    lstat,
    copy_file_range,
    stat,
    fchmod,
    pipe,
    set_pipe_size,
    splice,
    fallocate,
    fstatfs,
    lseek,
    list_attributes,
    set_attribute,
    remove_attribute,
    dup,
    statx,
    fchown,
    kinds,  // no call: the number of kinds there are
};

// A fault is picked by its call and, with `on`, by the file the call is on: a name, or the
// descriptor of a name opened, ending in `on` ("/s", "/d", "TEMP.#$%"). The calls are counted
// for each fault apart, those on other files left out, so that another call elsewhere in the
// run does not shift it.
struct Fault {
    Call call;
    const char* on = nullptr;      // only the calls on this file, or on any where null
    int nth = 1;                   // the first of those calls to fail, counted from 1
    int error = EIO;               // errno to give; 0 with `accept` for a short count
    bool persistent = false;       // every later call of that kind fails too
    std::size_t accept = 0;        // read and write with error 0: at most this much (0: no limit)
    std::function<void()> action;  // run instead of (or before) failing, e.g. raise a signal
    std::function<void()> after;   // a call that moves bytes: run once it has moved them
    bool deliver_nothing = false;  // a call that moves bytes, with error 0: moves none, returns 0
    int seen = 0;                  // kept by the system: the calls counted so far
};

class FaultSystem : public TestSystem {
public:
    std::vector<Fault> faults;
    std::string output;             // what reached standard output
    bool pipe_destination = false;  // fstat of files opened for writing says FIFO
    bool kernel_copy = false;       // copy_file_range is there (else: ENOSYS, as on an old host)
    bool pipes = false;             // pipe2 is there (else: ENOSYS, and so no splice either)
    long file_system = 0;           // the f_type fstatfs tells, 0 for the real one

    int count(Call call) const { return counts_[static_cast<int>(call)]; }

    os::Result<int> openat(int at, const char* path, int flags, mode_t mode) override
    {
        std::string_view name = full_name(at, path);
        if (auto* fault = hit(Call::open, {name}); refuses(fault))
            return fail<int>(*fault);
        auto result = real().openat(at, path, flags, mode);
        if (result.ok() && (flags & O_ACCMODE) != O_RDONLY)
            writable_.push_back(result.value);
        if (result.ok())
            names_[result.value] = std::string(name);
        return result;
    }
    os::Result<std::size_t> read(int fd, void* buffer, std::size_t size) override
    {
        if (auto* fault = hit(Call::read, {name_of(fd)}))
            return short_or_fail(
                *fault, size, [&](std::size_t most) { return real().read(fd, buffer, most); });
        return real().read(fd, buffer, size);
    }
    os::Result<std::size_t> write(int fd, const void* buffer, std::size_t size) override
    {
        if (fd == STDOUT_FILENO) {
            output.append(static_cast<const char*>(buffer), size);
            return {size, 0};
        }
        if (auto* fault = hit(Call::write, {name_of(fd)}))
            return short_or_fail(
                *fault, size, [&](std::size_t most) { return real().write(fd, buffer, most); });
        return real().write(fd, buffer, size);
    }
    os::Result<std::size_t> copy_file_range(int from, int to, std::size_t size) override
    {
        if (!kernel_copy)
            return {0, ENOSYS};
        if (auto* fault = hit(Call::copy_file_range, {name_of(from), name_of(to)}))
            return short_or_fail(
                *fault, size, [&](std::size_t most) { return real().copy_file_range(from, to, most); });
        return real().copy_file_range(from, to, size);
    }
    os::Result<std::array<int, 2>> pipe() override
    {
        if (!pipes)
            return {{}, ENOSYS};
        if (auto* fault = hit(Call::pipe))
            return fail<std::array<int, 2>>(*fault);
        return real().pipe();
    }
    os::Result<int> set_pipe_size(int fd, int size) override
    {
        if (auto* fault = hit(Call::set_pipe_size, {name_of(fd)}))
            return fail<int>(*fault);
        return real().set_pipe_size(fd, size);
    }
    os::Result<std::size_t> splice(int from, int to, std::size_t size) override
    {
        if (auto* fault = hit(Call::splice, {name_of(from), name_of(to)}))
            return short_or_fail(
                *fault, size, [&](std::size_t most) { return real().splice(from, to, most); });
        return real().splice(from, to, size);
    }
    os::Result<int> fallocate(int fd, int mode, off_t offset, off_t length) override
    {
        if (auto* fault = hit(Call::fallocate, {name_of(fd)}))
            return fail<int>(*fault);
        return real().fallocate(fd, mode, offset, length);
    }
    os::Result<struct statfs> fstatfs(int fd) override
    {
        if (auto* fault = hit(Call::fstatfs, {name_of(fd)}))
            return fail<struct statfs>(*fault);
        auto result = real().fstatfs(fd);
        if (file_system != 0)
            result.value.f_type = static_cast<decltype(result.value.f_type)>(file_system);
        return result;
    }
    os::Result<off_t> lseek(int fd, off_t offset, int whence) override
    {
        if (auto* fault = hit(Call::lseek, {name_of(fd)}))
            return fail<off_t>(*fault);
        return real().lseek(fd, offset, whence);
    }
    // The real call, not the test system's "no file is a link": these runs are on real files.
    os::Result<std::string> readlinkat(int at, const char* path) override
    {
        return real().readlinkat(at, path);
    }
    os::Result<std::string> list_attributes(int fd) override
    {
        if (auto* fault = hit(Call::list_attributes, {name_of(fd)}))
            return fail<std::string>(*fault);
        return real().list_attributes(fd);
    }
    // The real call, not the test system's "no such attribute", for the same reason.
    os::Result<std::string> get_attribute(int fd, const char* name) override
    {
        return real().get_attribute(fd, name);
    }
    os::Result<int> set_attribute(int fd, const char* name, const std::string& value) override
    {
        if (auto* fault = hit(Call::set_attribute, {name_of(fd)}))
            return fail<int>(*fault);
        return real().set_attribute(fd, name, value);
    }
    os::Result<int> remove_attribute(int fd, const char* name) override
    {
        if (auto* fault = hit(Call::remove_attribute, {name_of(fd)}))
            return fail<int>(*fault);
        return real().remove_attribute(fd, name);
    }
    os::Result<int> ftruncate(int fd, off_t length) override
    {
        if (auto* fault = hit(Call::ftruncate, {name_of(fd)}))
            return fail<int>(*fault);
        return real().ftruncate(fd, length);
    }
    os::Result<int> fsync(int fd) override
    {
        if (auto* fault = hit(Call::fsync, {name_of(fd)}))
            return fail<int>(*fault);
        return real().fsync(fd);
    }
    os::Result<int> close(int fd) override
    {
        // A failing close still closes: the descriptor is gone either way.
        auto* fault = hit(Call::close, {name_of(fd)});
        names_.erase(fd);
        auto result = real().close(fd);
        return fault ? fail<int>(*fault) : result;
    }
    os::Result<struct stat> fstat(int fd) override
    {
        if (auto* fault = hit(Call::fstat, {name_of(fd)}))
            return fail<struct stat>(*fault);
        auto result = real().fstat(fd);
        if (pipe_destination && is_writable(fd))
            result.value.st_mode = S_IFIFO | 0644;
        return result;
    }
    // fstatat of the name's own entry is lstat here, through links stat.
    os::Result<struct stat> fstatat(int at, const char* path, int flags) override
    {
        Call call = (flags & AT_SYMLINK_NOFOLLOW) != 0 ? Call::lstat : Call::stat;
        if (auto* fault = hit(call, {full_name(at, path)}); refuses(fault))
            return fail<struct stat>(*fault);
        return real().fstatat(at, path, flags);
    }
    os::Result<struct stat> fstatat_afresh(int at, const char* path) override
    {
        if (auto* fault = hit(Call::statx, {full_name(at, path)}); refuses(fault))
            return fail<struct stat>(*fault);
        return real().fstatat_afresh(at, path);
    }
    os::Result<int> fchmod(int fd, mode_t mode) override
    {
        if (auto* fault = hit(Call::fchmod, {name_of(fd)}))
            return fail<int>(*fault);
        return real().fchmod(fd, mode);
    }
    os::Result<int> fchown(int fd, uid_t owner, gid_t group) override
    {
        if (auto* fault = hit(Call::fchown, {name_of(fd)}))
            return fail<int>(*fault);
        return real().fchown(fd, owner, group);
    }
    mode_t umask(mode_t mask) override { return real().umask(mask); }
    os::Result<int> dup(int fd) override
    {
        if (auto* fault = hit(Call::dup, {name_of(fd)}))
            return fail<int>(*fault);
        auto result = real().dup(fd);
        if (result.ok())
            names_[result.value] = std::string(name_of(fd));
        return result;
    }
    os::Result<int> flock(int fd, int operation) override
    {
        if (auto* fault = hit(Call::flock, {name_of(fd)}))
            return fail<int>(*fault);
        return real().flock(fd, operation);
    }
    os::Result<std::string> getcwd() override
    {
        if (auto* fault = hit(Call::getcwd))
            return fail<std::string>(*fault);
        return real().getcwd();
    }
    os::Result<int> unlinkat(int at, const char* path) override
    {
        if (auto* fault = hit(Call::unlink, {full_name(at, path)}); refuses(fault))
            return fail<int>(*fault);
        return real().unlinkat(at, path);
    }
    os::Result<int> renameat2(
        int from_at, const char* from, int to_at, const char* to, unsigned flags) override
    {
        Call call = (flags & RENAME_EXCHANGE) != 0 ? Call::rename_exchange : Call::rename_noreplace;
        if (auto* fault = hit(call, {full_name(from_at, from), full_name(to_at, to, 1)}); refuses(fault))
            return fail<int>(*fault);
        return real().renameat2(from_at, from, to_at, to, flags);
    }
    os::Result<int> linkat(int from_at, const char* from, int to_at, const char* to) override
    {
        if (auto* fault = hit(Call::link, {full_name(from_at, from), full_name(to_at, to, 1)});
            refuses(fault))
            return fail<int>(*fault);
        return real().linkat(from_at, from, to_at, to);
    }
    os::Result<int> renameat(int from_at, const char* from, int to_at, const char* to) override
    {
        if (auto* fault = hit(Call::rename, {full_name(from_at, from), full_name(to_at, to, 1)});
            refuses(fault))
            return fail<int>(*fault);
        return real().renameat(from_at, from, to_at, to);
    }

private:
    static os::posix::System& real() { return os::posix::real_system(); }

    bool is_writable(int fd) const
    {
        for (int candidate : writable_)
            if (candidate == fd)
                return true;
        return false;
    }

    std::string_view name_of(int fd) const
    {
        auto named = names_.find(fd);
        return named == names_.end() ? std::string_view() : std::string_view(named->second);
    }

    // A name as the run reaches it: in the directory of `at` (its name as opened, or the
    // current directory), written out in full. Nothing is allocated: a run out of memory
    // meets only its own allocations.
    std::string_view full_name(int at, const char* path, std::size_t buffer = 0)
    {
        auto& scratch = scratch_[buffer];
        if (path[0] == '/')
            return path;
        char here[PATH_MAX] = "";
        std::string_view directory = name_of(at);
        if (at == AT_FDCWD && ::getcwd(here, sizeof here) != nullptr)
            directory = here;
        int length = std::snprintf(scratch.data(), scratch.size(), "%.*s/%s",
            static_cast<int>(directory.size()), directory.data(), path);
        return {scratch.data(), std::min(static_cast<std::size_t>(std::max(length, 0)), scratch.size() - 1)};
    }

    // The fault the call meets, if any, `files` being the names it is on. Every fault the call
    // counts for counts it, the first that it meets is met.
    Fault* hit(Call call, std::initializer_list<std::string_view> files = {})
    {
        ++counts_[static_cast<int>(call)];
        Fault* met = nullptr;
        for (auto& fault : faults) {
            if (fault.call != call)
                continue;
            if (fault.on != nullptr && std::none_of(files.begin(), files.end(), [&](std::string_view file) {
                    return file.ends_with(fault.on);
                }))
                continue;
            int seen = ++fault.seen;
            if (met == nullptr && seen >= fault.nth && (fault.persistent || seen == fault.nth))
                met = &fault;
        }
        if (met != nullptr && met->action)
            met->action();
        return met;
    }

    template <typename T> static os::Result<T> fail(const Fault& fault) { return {T{}, fault.error}; }

    // A fault on a call on names with error 0 only runs its action: the call is then made.
    static bool refuses(const Fault* fault) { return fault != nullptr && fault->error != 0; }

    // A fault on a call that moves `size` bytes: with error 0 nothing (`deliver_nothing`) or the
    // real call, on at most `accept` of them (0: all), then `after`; otherwise the failure.
    template <typename Move>
    static os::Result<std::size_t> short_or_fail(const Fault& fault, std::size_t size, Move move)
    {
        if (fault.error == 0 && fault.deliver_nothing)
            return {0, 0};
        if (fault.error != 0)
            return fail<std::size_t>(fault);
        auto moved = move(fault.accept ? std::min(size, fault.accept) : size);
        if (fault.after)
            fault.after();
        return moved;
    }

    int counts_[static_cast<int>(Call::kinds)] = {};
    std::array<std::array<char, std::size_t{2} * PATH_MAX>, 2> scratch_{};  // for the two names of a call
    std::vector<int> writable_;
    std::map<int, std::string> names_;  // the name each descriptor of the run was opened by
};

}  // namespace charweld::test
