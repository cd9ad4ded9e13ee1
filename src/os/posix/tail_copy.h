// The tail's copy from one file to another within the kernel, and the room set aside for the
// destination: the pipe and the reservation it keeps from one call to the next, given back when
// one of the files closes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "os/host.h"
#include "os/posix/system.h"

namespace charweld::os::posix {

class TailCopy {
public:
    explicit TailCopy(System& system) : system_(system) { }
    ~TailCopy() { end_tail_copy(); }
    TailCopy(const TailCopy&) = delete;
    TailCopy& operator=(const TailCopy&) = delete;

    // What the host's `copy` and `reserve` do.
    Result<std::size_t> copy(Handle from, Handle to, std::size_t count);
    Result<int> reserve(Handle file, std::int64_t size);
    // Right before `file` closes: the room it did not fill is given back, and a copy it is
    // part of ends.
    void release(Handle file);

private:
    // The ways a tail goes from one file to another in the kernel, best first; each refusal
    // moves on to the next, and `none` leaves the copy to the caller's reads and writes.
    enum class Way { undecided, splice, kernel_copy, none };
    struct Tail {
        int from = -1;
        int to = -1;
        Way way = Way::undecided;
        std::array<int, 2> pipe{-1, -1};  // read end, write end
        std::size_t pipe_size = 0;
    };
    Way open_pipe();
    Result<std::size_t> splice_block(std::size_t count);
    Result<std::size_t> kernel_copy_block(std::size_t count);
    void end_pipe();
    void end_tail_copy();
    void give_back_room(int fd);

    System& system_;
    Tail tail_;
    // The file with room set aside, and the size the room was set aside for.
    int reserved_fd_ = -1;
    std::int64_t reserved_size_ = 0;
};

}  // namespace charweld::os::posix
