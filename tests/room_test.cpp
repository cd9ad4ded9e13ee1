// The room set aside for a large destination, on an ext4 of the test's own (a loop device in a
// mount namespace of its own, wherever the checkout lies): every way out of the built binary
// leaves no block past the destination's end.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

namespace charweld::test {
namespace {

struct Held {
    long long size;
    long long allocated;  // st_blocks in bytes, what du counts
    long long block;
};

Held held(const std::string& path)
{
    struct stat status { };
    if (stat(path.c_str(), &status) != 0)
        return {-1, -1, 1};
    return {static_cast<long long>(status.st_size), static_cast<long long>(status.st_blocks) * 512,
        static_cast<long long>(status.st_blksize)};
}

// No extent of the file lies past its last block (FIEMAP), and what it holds on the disk (what
// du counts) is its size, give or take the blocks of its extent tree: a file that once had room
// set aside far past its end keeps the deeper tree that room needed.
void expect_no_room_past_end(const std::string& path)
{
    Held file = held(path);
    long long end = (file.size + file.block - 1) / file.block * file.block;
    EXPECT_LE(file.allocated, end + 4 * file.block)
        << "size " << file.size << ", allocated " << file.allocated;

    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // One extent's room after the header, in storage aligned for both.
    alignas(struct fiemap) char storage[sizeof(struct fiemap) + sizeof(struct fiemap_extent)] = {};
    auto* query = reinterpret_cast<struct fiemap*>(storage);
    query->fm_start = static_cast<__u64>(end);
    query->fm_length = FIEMAP_MAX_OFFSET - static_cast<__u64>(end);
    query->fm_flags = FIEMAP_FLAG_SYNC;
    query->fm_extent_count = 1;
    ASSERT_EQ(ioctl(fd, FS_IOC_FIEMAP, query), 0) << strerror(errno);
    close(fd);
    EXPECT_EQ(query->fm_mapped_extents, 0U) << "an extent past the end, size " << file.size;
}

// The last preparation of the run's child: a watcher started beside the run sends it `signal`
// once `size` bytes have reached `destination`; it gives up after ten seconds (scaled), and never
// signals a process that is no longer the run. A signal that dumps core dumps none.
std::function<void()> signal_at_size(const std::string& destination, long long size, int signal)
{
    return [destination, size, signal] {
        struct rlimit no_core { };
        setrlimit(RLIMIT_CORE, &no_core);
        if (fork() != 0)
            return;
        close(STDOUT_FILENO);
        pid_t run = getppid();
        auto until = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(10));
        while (held(destination).size < size && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (getppid() == run)
            kill(run, signal);
        _exit(0);
    };
}

// An ext4 that sets room aside past a file's end and tells its extents, on a directory of the
// test's own.
class Room : public ::testing::Test {
protected:
    void SetUp() override
    {
        CHARWELD_NEEDS_ROOT("mount an ext4 of its own from a loop device");
        ASSERT_EQ(private_mounts(), "");
        dir_.make_directory("m", 0777);
        // Sparse: the image holds what the runs write, a few hundred MiB at most.
        ext4_.emplace(dir_.path(), dir_ / "m", 2LL << 30);
        ASSERT_EQ(ext4_->failure(), "");
        ASSERT_EQ(chmod((dir_ / "m").c_str(), 0777), 0);
    }

    [[nodiscard]] std::string path() const { return dir_ / "m"; }
    [[nodiscard]] std::string operator/(const std::string& name) const { return path() + "/" + name; }

private:
    TempDir dir_;
    std::optional<FreshFileSystem> ext4_;
};

TEST_F(Room, AFileSizeLimitLeavesTheBytesThatFitAndNoRoomPastThem)
{
    const std::string source = pattern(std::size_t{24} << 20, 5);
    {
        std::ofstream out(*this / "s", std::ios::binary);
        out.write(source.data(), static_cast<std::streamsize>(source.size()));
        ASSERT_TRUE(out);
    }
    constexpr long limit = 3 << 20;
    Outcome run = run_charweld({"s", "d"}, {.directory = path(), .file_size_limit = limit});
    EXPECT_EQ(run.output, progress_output("S", "D") + report("Disk full", "0150"));
    std::string kept = read_file(*this / "d").value_or("");
    EXPECT_TRUE(kept == mended(source).substr(0, limit)) << kept.size();
    expect_no_room_past_end(*this / "d");
}

TEST_F(Room, ABreakDuringALargeCopyLeavesNoRoomPastWhatWasWritten)
{
    // 1.5 GiB that take no disk: a head of pattern bytes, then a hole.
    const std::string head = pattern(4096, 9);
    {
        int fd = open((*this / "s").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
        ASSERT_EQ(ftruncate(fd, off_t{3} << 29), 0);
        close(fd);
    }
    const std::string destination = *this / "d";
    Outcome run = run_charweld(
        {"s", "d"}, {.directory = path(), .in_child = signal_at_size(destination, 64 << 20, SIGINT)});
    EXPECT_EQ(run.output, progress_output("S", "D") + "*Break*");
    Held file = held(destination);
    EXPECT_GE(file.size, 64 << 20);
    EXPECT_LT(file.size, (off_t{3} << 29) - 92) << "the break came after the whole copy";
    // A correct prefix: the mended head, then the hole's zeros.
    std::string kept = read_file(destination).value_or("");
    std::string expected_head = mended(head);
    EXPECT_TRUE(kept.compare(0, expected_head.size(), expected_head) == 0);
    EXPECT_EQ(kept.find_first_not_of('\0', expected_head.size()), std::string::npos);
    expect_no_room_past_end(destination);
}

// A run that dies without closing its files gives nothing back: what room it had set aside
// past its end stays with the file. It sets room aside one window (64 MiB, the README says)
// ahead of its writes, so no more than that is left.
TEST_F(Room, ARunKilledMidCopyLeavesAtMostOneWindowPastItsEnd)
{
    constexpr long long window = 64LL << 20;
    {
        // 1.5 GiB that take no disk: the copy is killed long before its end.
        int fd = open((*this / "s").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, off_t{3} << 29), 0);
        close(fd);
    }
    for (int signal : {SIGKILL, SIGQUIT}) {
        SCOPED_TRACE("signal " + std::to_string(signal));
        const std::string destination = *this / "d";
        std::remove(destination.c_str());
        Outcome run = run_charweld(
            {"s", "d"}, {.directory = path(), .in_child = signal_at_size(destination, 96 << 20, signal)});
        EXPECT_EQ(run.signal, signal) << "the run was not killed mid-copy";
        sync();
        Held file = held(destination);
        EXPECT_LT(file.size, (off_t{3} << 29) - 92) << "the kill came after the whole copy";
        EXPECT_LE(file.allocated - file.size, window + (1 << 20))
            << "size " << file.size << ", allocated " << file.allocated;
    }
}

}  // namespace
}  // namespace charweld::test
