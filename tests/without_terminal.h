// The terminal calls of a system for in-process runs: no handle is a terminal.
#pragma once

#include <cerrno>

#include "os/posix/system.h"
#include "test_system.h"

namespace charweld::test {

class WithoutTerminal : public TestSystem {
public:
    os::Result<bool> isatty(int) override { return {false, 0}; }
    os::Result<struct winsize> window_size(int) override { return {{}, ENOTTY}; }
    os::Result<struct termios> get_terminal(int) override { return {{}, ENOTTY}; }
    os::Result<int> set_terminal(int, const struct termios&) override { return os::posix::failed(ENOTTY); }
    os::Result<int> discard_input(int) override { return os::posix::failed(ENOTTY); }
    os::Result<int> wait_input(int, int, const sigset_t&) override { return os::posix::failed(ENOTTY); }
    bool in_foreground(int) override { return false; }
};

}  // namespace charweld::test
