#include "os/posix/tail_copy.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "os/in_full.h"
#include "os/posix/descriptors.h"
#include "os/posix/features.h"
#include "os/posix/retrying.h"
#if CHARWELD_HAVE_TMPFS_TEST
#include <linux/magic.h>
#endif

namespace charweld::os::posix {
namespace {

// The kernel cannot copy (copy_file_range) or splice between these two files; both offsets
// are where they were.
bool kernel_copy_unsupported(int error)
{
    return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EPERM;
}

// The tail moves through a pipe of this capacity. Measured between two files on ext4 and on
// tmpfs, with the tail 92 bytes out of step: splicing in and out of a 1 MiB pipe beats both
// copy_file_range (which then copies page by page through a pipe of its own) and reads and
// writes through a 1 MiB buffer; a bigger pipe needs privileges or pipe-max-size raised.
constexpr int wanted_pipe_size = 1 << 20;

// Storage is preallocated this far ahead of the copy, not for the whole file at once: a run
// that dies without closing (SIGKILL) leaves at most this much past its end, since only the
// closing gives it back. Measured with the benchmark on ext4, 512 MiB, charweld/cp: windows of
// 8, 16, 32, 64 and 128 MiB 0.72, 0.73, 0.86, 0.71, 0.64, the whole file at once 0.71, with
// rounds spread by about 0.15 on a busy machine: 64 MiB is as fast as the whole file.
constexpr std::int64_t preallocation_window = std::int64_t{64} << 20;

}  // namespace

// One block per call, at most the pipe's capacity through the pipe, so that the caller sees a
// break between two blocks. A way that is refused, at the first block or part way, hands the
// same bytes to the next way, so that every byte still arrives once and in order.
Result<std::size_t> TailCopy::copy(Handle from, Handle to, std::size_t count, std::int64_t final_size)
{
    if (tail_.from != descriptor(from) || tail_.to != descriptor(to)) {
        end_tail_copy();
        tail_.from = descriptor(from);
        tail_.to = descriptor(to);
    }
    if (tail_.way == Way::undecided)
        tail_.way = open_pipe();
    // Not for the empty copy that only asks: the caller has yet to truncate the destination,
    // which would give the storage back.
    if (count > 0 && (tail_.way == Way::splice || tail_.way == Way::kernel_copy))
        preallocate_for(count, final_size);
    for (;;) {
        Result<std::size_t> copied;
        switch (tail_.way) {
        case Way::undecided:
        case Way::none:
            return {0, error::unsupported};
        case Way::splice:
            // Nothing to learn from an empty splice: the first block tells.
            if (count == 0)
                return {0, 0};
            copied = splice_block(count);
            break;
        case Way::kernel_copy:
            copied = kernel_copy_block(count);
            break;
        }
        if (copied.ok())
            tail_.copied += static_cast<std::int64_t>(copied.value);
        if (copied.ok() || copied.error != error::unsupported)
            return copied;
    }
}

TailCopy::Way TailCopy::open_pipe()
{
    auto pipe = retrying([&] { return system_.pipe(); });
    if (!pipe.ok())
        return Way::kernel_copy;
    tail_.pipe = pipe.value;
    auto size = retrying([&] { return system_.set_pipe_size(tail_.pipe[1], wanted_pipe_size); });
    if (!size.ok() || size.value <= 0) {
        // Measured on ext4: through a pipe of the default 64 KiB the tail moves no faster than
        // with copy_file_range, for many more calls. The files stay: the kernel copy takes them.
        end_pipe();
        return Way::kernel_copy;
    }
    tail_.pipe_size = static_cast<std::size_t>(size.value);
    return Way::splice;
}

// Into the pipe, then all of it out to the destination. Where the destination refuses the
// splice, the bytes in the pipe are given back to the source by moving its offset back, and
// the pipe, with them in it, is closed.
Result<std::size_t> TailCopy::splice_block(std::size_t count)
{
    int pipe_out = tail_.pipe[0];
    int pipe_in = tail_.pipe[1];
    auto in = retrying([&] { return system_.splice(tail_.from, pipe_in, std::min(count, tail_.pipe_size)); });
    if (!in.ok() && kernel_copy_unsupported(in.error)) {
        end_pipe();
        tail_.way = Way::kernel_copy;
        return {0, error::unsupported};
    }
    if (!in.ok() || in.value == 0)
        return in;
    auto out = write_in_full(in.value, [&](std::size_t done) {
        return retrying([&] { return system_.splice(pipe_out, tail_.to, in.value - done); });
    });
    std::size_t left = in.value - out.value;
    if (!out.ok() && kernel_copy_unsupported(out.error)) {
        auto back = retrying([&] { return system_.lseek(tail_.from, -static_cast<off_t>(left), SEEK_CUR); });
        end_pipe();
        if (!back.ok())
            return {0, back.error};
        tail_.way = Way::kernel_copy;
        std::size_t done = in.value - left;
        return done > 0 ? Result<std::size_t>{done, 0} : Result<std::size_t>{0, error::unsupported};
    }
    if (!out.ok())
        return {0, out.error};
    // A regular file that takes nothing is full.
    if (left > 0)
        return {0, ENOSPC};
    return in;
}

Result<std::size_t> TailCopy::kernel_copy_block(std::size_t count)
{
    auto copied = retrying([&] { return system_.copy_file_range(tail_.from, tail_.to, count); });
    if (!copied.ok() && kernel_copy_unsupported(copied.error)) {
        tail_.way = Way::none;
        return {0, error::unsupported};
    }
    return copied;
}

void TailCopy::end_pipe()
{
    for (int& end : tail_.pipe) {
        // Nothing owed is lost with the pipe: what it held was written out or given back to
        // the source, or the run is ending with a failure.
        if (end >= 0)
            static_cast<void>(system_.close(end));
        end = -1;
    }
}

void TailCopy::end_tail_copy()
{
    end_pipe();
    tail_ = {};
}

void TailCopy::preallocate_for(std::size_t count, std::int64_t final_size)
{
    std::int64_t needed = tail_.copied + static_cast<std::int64_t>(count);
    if (tail_.preallocation >= final_size || needed <= tail_.preallocation)
        return;
    tail_.preallocation =
        std::min(final_size, tail_.copied + std::max(preallocation_window, static_cast<std::int64_t>(count)));
    // Without it the same bytes arrive, only more slowly.
    static_cast<void>(preallocate(tail_.to, tail_.preallocation));
}

// Storage preallocated by fallocate with FALLOC_FL_KEEP_SIZE. Measured: on ext4 the tail then
// moves faster (each block no longer allocated as the writes reach it); on tmpfs, where nothing
// is allocated on a disk, it only costs time.
Result<int> TailCopy::preallocate(int fd, std::int64_t size)
{
    auto volume = retrying([&] { return system_.fstatfs(fd); });
    if (!volume.ok() || volume.value.f_type == TMPFS_MAGIC)
        return {0, error::unsupported};
    // The storage grows a window at a time: only what lies past what is already preallocated.
    std::int64_t start = fd == preallocated_fd_ ? std::min(preallocated_size_, size) : 0;
    if (start == size)
        return {0, 0};
    auto made = retrying([&] { return system_.fallocate(fd, FALLOC_FL_KEEP_SIZE, start, size - start); });
    if (!made.ok() && kernel_copy_unsupported(made.error))
        return {0, error::unsupported};
    // Even a refusal for want of space may leave some of the storage preallocated.
    preallocated_fd_ = fd;
    preallocated_size_ = size;
    return made;
}

// On ext4 blocks preallocated past the end stay with the file after its closing, and a hole
// punched past the end keeps them too; only a truncation frees them, even one to the size the
// file already has (measured).
void TailCopy::give_back_preallocation(int fd)
{
    auto end = retrying([&] { return system_.lseek(fd, 0, SEEK_END); });
    if (!end.ok() || end.value >= preallocated_size_)
        return;
    // Best effort: the content is whole either way, and the closing reports what it must.
    static_cast<void>(retrying([&] { return system_.ftruncate(fd, end.value); }));
}

void TailCopy::release(Handle file)
{
    if (descriptor(file) == preallocated_fd_) {
        preallocated_fd_ = -1;
        give_back_preallocation(descriptor(file));
    }
    if (descriptor(file) == tail_.from || descriptor(file) == tail_.to)
        end_tail_copy();
}

}  // namespace charweld::os::posix
