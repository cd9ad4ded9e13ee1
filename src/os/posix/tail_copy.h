// The tail's copy from one file to another within the kernel, and the storage preallocated for
// the destination: the pipe and the preallocation it keeps from one call to the next, given
// back when one of the files closes.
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

    // What the host's `copy` does.
    Result<std::size_t> copy(Handle from, Handle to, std::size_t count, std::int64_t final_size);
    // Right before `file` closes: the storage preallocated for it and not filled is given
    // back, and a copy it is part of ends.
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
        std::int64_t copied = 0;         // what has reached `to` by this copy
        std::int64_t preallocation = 0;  // where the storage asked for `to` so far ends
    };
    Way open_pipe();
    Result<std::size_t> splice_block(std::size_t count);
    Result<std::size_t> kernel_copy_block(std::size_t count);
    void end_pipe();
    void end_tail_copy();
    // Preallocates storage for the next `count` bytes of the copy, a window ahead at a time,
    // up to `final_size`.
    void preallocate_for(std::size_t count, std::int64_t final_size);
    // Storage for `fd` up to `size`: always past what this copy asked for before, so past 0.
    Result<int> preallocate(int fd, std::int64_t size);
    void give_back_preallocation(int fd);

    System& system_;
    Tail tail_;
    // The file with storage preallocated, and the size it was preallocated for.
    int preallocated_fd_ = -1;
    std::int64_t preallocated_size_ = 0;
};

}  // namespace charweld::os::posix
