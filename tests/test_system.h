// The base of the systems that in-process runs put beneath the host (the tests' and the
// fuzzers'), and the terminals of such a run: the calls a fake leaves out say what a kernel or a file system
// without them says, so that the host takes its next way. The real system has every call of its own.
#pragma once

#include <array>
#include <cerrno>
#include <cstddef>
#include <string>

#include <sys/stat.h>
#include <sys/statfs.h>

#include "os/posix/system.h"

namespace charweld::test {

class TestSystem : public os::posix::System {
public:
    os::Result<std::size_t> copy_file_range(int, int, std::size_t) override { return {0, ENOSYS}; }
    os::Result<std::array<int, 2>> pipe() override { return {{}, ENOSYS}; }
    os::Result<int> set_pipe_size(int, int) override { return os::posix::failed(ENOSYS); }
    os::Result<std::size_t> splice(int, int, std::size_t) override { return {0, ENOSYS}; }
    os::Result<int> fallocate(int, int, off_t, off_t) override { return os::posix::failed(ENOSYS); }
    os::Result<struct statfs> fstatfs(int) override { return {{}, ENOSYS}; }
    os::Result<off_t> lseek(int, off_t, int) override { return {0, ENOSYS}; }
    os::Result<struct stat> fstatat_afresh(int, const char*) override { return {{}, ENOSYS}; }
    // No file of its own is a symbolic link.
    os::Result<std::string> readlinkat(int, const char*) override { return {{}, EINVAL}; }
    // Files without extended attributes, on a file system that would show them.
    os::Result<std::string> list_attributes(int) override { return {{}, 0}; }
    os::Result<std::string> get_attribute(int, const char*) override { return {{}, ENODATA}; }
    os::Result<int> set_attribute(int, const char*, const std::string&) override
    {
        return os::posix::failed(ENOTSUP);
    }
    os::Result<int> remove_attribute(int, const char*) override { return os::posix::failed(ENODATA); }
    // A system of files of its own has the usual mask, which it does not keep.
    mode_t umask(mode_t) override { return 022; }
};

// The terminals of an in-process run that has one: every standard descriptor a terminal of
// `width` columns (0: it tells none), or none at all where `terminal` is false. Its modes can
// be neither read nor set, and nothing waits on it.
class TestTerminals : public os::posix::Terminals {
public:
    bool terminal = true;
    unsigned short width = 80;

    os::Result<bool> isatty(int) override { return {terminal, 0}; }
    os::Result<struct winsize> window_size(int) override
    {
        struct winsize size { };
        size.ws_col = width;
        return {size, 0};
    }
    os::Result<struct termios> get_terminal(int) override { return {{}, ENOTTY}; }
    os::Result<int> set_terminal(int, const struct termios&) override { return os::posix::failed(ENOTTY); }
    os::Result<int> discard_input(int) override { return os::posix::failed(ENOTTY); }
    os::Result<int> wait_input(int, int, const sigset_t&) override { return os::posix::failed(ENOTTY); }
    bool in_foreground(int) override { return false; }
};

}  // namespace charweld::test
