// The copy: the bytes of a mend for every size and kind of source, the tail moved by reads and
// writes, by the kernel's copy or spliced through a pipe, the storage preallocated ahead of it, the
// limit of the source's position, and what the destination holds where the copy stops (a failed
// read or write, a full disk, a file size limit). The breaks themselves are the console's tests,
// the same-name mend's copy the same-name tests'.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"
#include "in_process.h"
#include "mounts.h"

namespace charweld::test {
namespace {

// ---- the bytes of a mend ----

// Every size where the pieces change, and sizes past one and several buffers, each with the
// length the README gives its destination (a 0-byte source gives the 10-byte piece alone, up to
// 118 bytes give 10 more, 118 to 220 give 128, and from 220 on 92 fewer).
struct Size {
    std::size_t source;
    std::size_t destination;
};

void PrintTo(const Size& size, std::ostream* out)
{
    *out << size.source << " bytes";
}

class SourceSize : public ::testing::TestWithParam<Size> { };

TEST_P(SourceSize, DestinationHoldsTheRewrittenPrologueAndTheTail)
{
    const Size size = GetParam();
    std::string source = pattern(size.source, static_cast<unsigned>(size.source));
    // The oracle the row compares byte for byte has the documented length.
    ASSERT_EQ(mended(source).size(), size.destination);
    check_row({.title = "a source of " + std::to_string(size.source) + " bytes",
        .before = {{"old.fnt", source}},
        .args = {"old.fnt", "new.fnt"},
        .output = progress_output("OLD.FNT", "NEW.FNT"),
        .after = {{"old.fnt", source}, {"new.fnt", mended(source)}}});
}

INSTANTIATE_TEST_SUITE_P(Sizes, SourceSize,
    ::testing::Values(Size{0, 10}, Size{1, 11}, Size{79, 89}, Size{80, 90}, Size{81, 91}, Size{117, 127},
        Size{118, 128}, Size{119, 128}, Size{219, 128}, Size{220, 128}, Size{221, 129}, Size{1000, 908},
        Size{4096, 4004}, Size{131072 - 128 + 220, 131072}, Size{3u << 20, (3u << 20) - 92},
        Size{(9u << 20) + 17, (9u << 20) + 17 - 92}));

TEST(Copy, FilesAndNames)
{
    const std::string special = pattern(300) +
        std::string("\x00\x0d\x0a\x1a\xff\x0d\x0d\x0a\x0a\x1a\x1a", 11) + std::string(20000, 'x') +
        std::string("\x00\x00\x1a", 3);
    const std::string small = pattern(400), medium = pattern(1000), large = pattern(3000);
    const Row rows[] = {
        {.title = "special bytes and long lines pass unchanged",
            .before = {{"s", special}},
            .args = {"s", "d"},
            .output = progress_output("S", "D"),
            .after = {{"s", special}, {"d", mended(special)}}},
        {.title = "a longer existing destination is replaced",
            .before = {{"s", large}, {"d", std::string(500000, 'Q')}},
            .args = {"s", "d"},
            .output = progress_output("S", "D"),
            .after = {{"d", mended(large)}}},
        {.title = "a shorter existing destination is replaced",
            .before = {{"s", large}, {"d", std::string(5, 'Q')}},
            .args = {"s", "d"},
            .output = progress_output("S", "D"),
            .after = {{"d", mended(large)}}},
        {.title = "files are opened as typed and shown in upper case",
            .before = {{"Fonts/"}, {"Fonts/Old.fnt", medium}, {"FONTS", "not a directory"}},
            .args = {"Fonts/Old.fnt", "new.fnt"},
            .output = progress_output("FONTS/OLD.FNT", "NEW.FNT"),
            .after = {{"new.fnt", mended(medium)}, {"NEW.FNT", must_not_exist}}},
        // "x" does not exist: "sub/./x/../b.fnt" still names sub/b.fnt.
        {.title = "dot components and dot names resolve as text",
            .before = {{"sub/"}, {".fonts/"}, {".fonts/..x", small}},
            .args = {".fonts/..x", "sub/./x/../b.fnt"},
            .output = progress_output(".FONTS/..X", "SUB/./X/../B.FNT"),
            .after = {{"sub/b.fnt", mended(small)}}},
    };
    for (const Row& row : rows)
        check_row(row);
}

// Past the 32-bit time_t (2038-01-19), on every CPU: 2040-01-01.
TEST(Copy, FilesDatedAfter2038AreMended)
{
    const auto dated_2040 = [](const std::vector<std::string>& names) {
        return [names](const TempDir& dir) {
            const struct timespec times[2] = {{2208988800, 0}, {2208988800, 0}};
            for (const auto& name : names)
                ASSERT_EQ(utimensat(AT_FDCWD, (dir / name).c_str(), times, 0), 0) << name;
        };
    };
    const std::string source = pattern(5000), old = pattern(9000, 3);
    const Row rows[] = {
        {.title = "a source dated 2040",
            .before = {{"s", source}},
            .args = {"s", "d"},
            .output = progress_output("S", "D"),
            .after = {{"s", source}, {"d", mended(source)}},
            .setup = dated_2040({"s"})},
        {.title = "an existing destination dated 2040 is replaced",
            .before = {{"s", source}, {"d", old}},
            .args = {"s", "d"},
            .output = progress_output("S", "D"),
            .after = {{"d", mended(source)}},
            .setup = dated_2040({"s", "d"})},
        {.title = "a font dated 2040 mended under its own name",
            .before = {{"f", source}},
            .args = {"f", "f"},
            .output = progress_output("F", "F"),
            .after = {{"f", mended(source)}, {temporary, must_not_exist}},
            .setup = dated_2040({"f"})},
    };
    for (const Row& row : rows)
        check_row(row);
}

TEST(Copy, APipeOrAFifoAsTheSourceIsReadToItsEnd)
{
    TempDir dir;
    const std::string source = pattern(300000, 5);
    dir.write("s", source);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0666), 0);
    struct Case {
        const char* line;
        const char* shown;
    };
    // A pipe that delivers a little, pauses, then the rest: a short read is no end.
    const Case cases[] = {
        {"cat s | $CHARWELD /dev/stdin d", "/DEV/STDIN"},
        {"{ head -c 100 s; sleep 0.3; tail -c +101 s; } | $CHARWELD /dev/stdin d", "/DEV/STDIN"},
        {"cat s > fifo & $CHARWELD fifo d; status=$?; wait; exit $status", "FIFO"},
    };
    for (const auto& c : cases) {
        std::remove((dir / "d").c_str());
        Outcome run = shell(std::string("CHARWELD=") + binary + "; " + c.line, dir.path());
        EXPECT_EQ(run.status, 255) << c.line;
        EXPECT_EQ(run.output, progress_output(c.shown, "D")) << c.line;
        EXPECT_TRUE(dir.read("d") == mended(source)) << c.line;
    }
}

TEST(Copy, AFileThatSaysItIsEmptyIsCopiedWhole)
{
    TempDir dir;
    auto kernel_symbols = read_file("/proc/kallsyms");
    ASSERT_TRUE(kernel_symbols && kernel_symbols->size() > 100000) << "/proc/kallsyms is needed";
    struct stat status { };
    ASSERT_EQ(stat("/proc/kallsyms", &status), 0);
    ASSERT_EQ(status.st_size, 0) << "procfs says its files are empty";
    Outcome run = run_charweld({"/proc/kallsyms", "k"}, {.directory = dir.path()});
    EXPECT_EQ(run.output, progress_output("/PROC/KALLSYMS", "K"));
    auto copy = dir.read("k");
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->size(), kernel_symbols->size() - 92);
    EXPECT_TRUE(*copy == mended(*kernel_symbols));
}

// ---- where the copy stops ----

TEST(Copy, ReadErrorsKeepEveryByteReadBefore)
{
    // The tail's third read fails: the bytes of the first two are in the destination.
    InProcess mend(large_size);
    std::size_t block = 50000;
    mend.run({{.call = Call::read, .nth = first_tail_read + 2, .error = EIO},
        {.call = Call::read, .nth = first_tail_read, .error = 0, .persistent = true, .accept = block}});
    EXPECT_EQ(mend.status, 255);
    EXPECT_EQ(mend.system.output, mend.progress() + report("Device I/O error", "0140"));
    EXPECT_TRUE(mend.destination() == mended(mend.source).substr(0, 128 + 2 * block));
    EXPECT_EQ(mend.dir.read("s"), mend.source);
}

// A regular source that ends before the size it had at its opening was truncated under the run (by
// another program, or through a name of it that the same-file test did not know): a device
// error at the read that finds its end, never a short mend taken for a whole one.
TEST(Copy, ASourceTruncatedWhileItIsReadIsADeviceError)
{
    struct Case {
        const char* what;
        std::vector<Fault> faults;  // the first truncates the source before its call
        bool kernel_copy;
        const char* step;
        std::size_t kept;
    };
    // The source is truncated to 100 bytes: into the middle piece, before the position of any later call.
    auto truncate_at = [](Call call, int nth, std::size_t accept = 0) {
        return Fault{.call = call, .nth = nth, .error = 0, .accept = accept, .action = [] {
                         if (truncate("s", 100) != 0)
                             throw std::runtime_error("truncate");
                     }};
    };
    std::vector<Case> cases = {
        {"in the prologue", {truncate_at(Call::read, 2)}, false, "0128", 90},
        {"in the tail",
            {truncate_at(Call::read, first_tail_read + 1, 50000),
                {.call = Call::read,
                    .nth = first_tail_read,
                    .error = 0,
                    .persistent = true,
                    .accept = 50000}},
            false, "0140", 128 + 50000},
    };
    if (CHARWELD_HAVE_COPY_FILE_RANGE)
        cases.push_back({"in a copy of the kernel's",
            {truncate_at(Call::copy_file_range, 3, 100000),
                {.call = Call::copy_file_range, .nth = 2, .error = 0, .persistent = true, .accept = 100000}},
            true, "0140", 128 + 100000});
    for (const Case& c : cases) {
        InProcess mend(large_size);
        mend.system.kernel_copy = c.kernel_copy;
        mend.run(c.faults);
        EXPECT_EQ(mend.system.output, mend.progress() + report("Device I/O error", c.step)) << c.what;
        EXPECT_TRUE(mend.destination() == mended(mend.source).substr(0, c.kept)) << c.what;
    }
}

TEST(Copy, EachReadOfThePrologueHasItsOwnLocation)
{
    const std::pair<int, const char*> reads[] = {{1, "0120"}, {2, "0128"}, {3, "0130"}};
    for (auto [nth, step] : reads) {
        InProcess mend(1000);
        mend.run({{.call = Call::read, .nth = nth, .error = EIO}});
        EXPECT_EQ(mend.system.output, mend.progress() + report("Device I/O error", step));
        // The pending truncation happens at the closing, with what was handed over before.
        std::size_t kept = nth == 1 ? 0 : nth == 2 ? 90 : 128;
        EXPECT_TRUE(mend.destination() == mended(mend.source).substr(0, kept)) << "read " << nth;
    }
}

TEST(Copy, AFileSizeLimitIsAFullDiskWithTheBytesThatFit)
{
    std::string source = pattern(1 << 20, 3);
    check_failing({{.title = "a file size limit of 100000 bytes",
                       .before = {{"s", source}},
                       .args = {"s", "d"},
                       .after = {{"s", source}, {"d", mended(source).substr(0, 100000)}},
                       .options = {.file_size_limit = 100000}},
        "Disk full", "0150"});
}

class CopyOnATmpfs : public OwnTmpfs { };

TEST_F(CopyOnATmpfs, AFullDiskKeepsWhatTheFileSystemTook)
{
    mount_tmpfs("size=64k");
    std::string source = pattern(1 << 20, 5);
    dir_.write("s", source);
    Outcome run = run_charweld({"s", "m/d"}, {.directory = dir_.path()});
    EXPECT_EQ(run.output, progress_output("S", "M/D") + report("Disk full", "0150"));
    auto written = dir_.read("m/d");
    ASSERT_TRUE(written);
    EXPECT_GT(written->size(), 0U);
    EXPECT_LT(written->size(), source.size());
    EXPECT_TRUE(*written == mended(source).substr(0, written->size()));
    EXPECT_EQ(dir_.read("s"), source);
}

TEST(Copy, TheSourcePositionStopsAtTwoGibibytes)
{
    TempDir dir;
    // A sparse source one byte past the limit; the destination is a pipe that counts.
    int made = open((dir / "s").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(made, 0);
    ASSERT_EQ(ftruncate(made, 0x80000000LL), 0);
    ASSERT_EQ(pwrite(made, "head", 4, 0), 4);
    close(made);
    ASSERT_EQ(mkfifo((dir / "d").c_str(), 0666), 0);

    std::size_t received = 0;
    std::string first;
    std::thread reader([&] {
        int fd = open((dir / "d").c_str(), O_RDONLY);
        std::vector<char> buffer(1 << 20);
        for (ssize_t got; (got = read(fd, buffer.data(), buffer.size())) > 0;) {
            if (first.size() < 128)
                first.append(
                    buffer.data(), std::min<std::size_t>(128 - first.size(), static_cast<std::size_t>(got)));
            received += static_cast<std::size_t>(got);
        }
        close(fd);
    });
    Outcome run = run_charweld({"s", "d"}, {.directory = dir.path()});
    reader.join();
    EXPECT_EQ(run.output, progress_output("S", "D") + report("Bad record number", "0140"));
    // Every byte below position 2^31 - 1 reached the destination, and nothing after.
    EXPECT_EQ(received, 0x7FFFFFFFULL - 92);
    EXPECT_EQ(first.substr(0, 4), "head");
}

TEST_F(CopyOnATmpfs, TheSourcePositionStopsAtTwoGibibytesInAKernelCopyToo)
{
    // Between two regular files the kernel copies the tail; the limit is kept all the same.
    mount_tmpfs("size=2200m");
    int made = open((dir_ / "m/s").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(made, 0);
    ASSERT_EQ(ftruncate(made, 0x80000000LL), 0);
    close(made);
    Outcome run = run_charweld({"m/s", "m/d"}, {.directory = dir_.path()});
    EXPECT_EQ(run.output, progress_output("M/S", "M/D") + report("Bad record number", "0140"));
    struct stat written { };
    ASSERT_EQ(stat((dir_ / "m/d").c_str(), &written), 0);
    EXPECT_EQ(written.st_size, 0x7FFFFFFFLL - 92);
}

// ---- the tail copied in the kernel ----

// Calls of copy_file_range: the first is the empty one that asks whether it works at all.
constexpr int first_kernel_copy = 2;

// The tail through the kernel's own copy, on real files. A build without copy_file_range has
// only the refusals at the first call, which need no copy made by the kernel.
#if CHARWELD_HAVE_COPY_FILE_RANGE
TEST(KernelCopy, BetweenTwoFilesTheKernelCopiesTheTail)
{
    InProcess mend(large_size);
    mend.system.kernel_copy = true;
    mend.run({});
    EXPECT_EQ(mend.system.output, mend.progress());
    EXPECT_TRUE(mend.destination() == mended(mend.source));
    EXPECT_GE(mend.system.count(Call::copy_file_range), 3);
    EXPECT_EQ(mend.system.count(Call::read), 3) << "only the prologue is read";
}
#endif

TEST(KernelCopy, WhereTheKernelCannotCopyReadsAndWritesTakeOverWithoutLosingAByte)
{
    // Part way, the refusal follows blocks that the kernel copied.
    std::vector<int> refused_at = {1};
    if (CHARWELD_HAVE_COPY_FILE_RANGE)
        refused_at.insert(refused_at.end(), {first_kernel_copy, first_kernel_copy + 2});
    for (int error : {EXDEV, EINVAL, ENOSYS, EOPNOTSUPP, EPERM})
        for (int nth : refused_at) {
            InProcess mend(large_size);
            mend.system.kernel_copy = true;
            // Blocks of 100000 bytes, so that a later refusal comes part way through.
            mend.run({{.call = Call::copy_file_range, .nth = nth, .error = error},
                {.call = Call::copy_file_range, .nth = 2, .error = 0, .persistent = true, .accept = 100000}});
            EXPECT_EQ(mend.system.output, mend.progress()) << error << " at call " << nth;
            EXPECT_TRUE(mend.destination() == mended(mend.source)) << error << " at call " << nth;
            EXPECT_GT(mend.system.count(Call::read), 3) << "the rest was read";
        }
}

#if CHARWELD_HAVE_COPY_FILE_RANGE
TEST(KernelCopy, AFirstCopyOfNothingLeavesTheEndToARead)
{
    InProcess mend(large_size);
    mend.system.kernel_copy = true;
    mend.run(
        {{.call = Call::copy_file_range, .nth = first_kernel_copy, .error = 0, .deliver_nothing = true}});
    EXPECT_EQ(mend.system.output, mend.progress());
    EXPECT_TRUE(mend.destination() == mended(mend.source));
    EXPECT_GT(mend.system.count(Call::read), 3);
}

TEST(KernelCopy, FailuresPartWayKeepTheBytesCopiedBefore)
{
    struct Case {
        int error;
        const char* message;
        const char* step;
    };
    const Case cases[] = {{ENOSPC, "Disk full", "0150"}, {EDQUOT, "Disk full", "0150"},
        {EFBIG, "Disk full", "0150"}, {EIO, "Device I/O error", "0140"}};
    for (const auto& c : cases) {
        InProcess mend(large_size);
        mend.system.kernel_copy = true;
        mend.run({{.call = Call::copy_file_range, .nth = first_kernel_copy + 2, .error = c.error},
            {.call = Call::copy_file_range, .nth = 2, .error = 0, .persistent = true, .accept = 100000}});
        EXPECT_EQ(mend.system.output, mend.progress() + report(c.message, c.step)) << c.error;
        EXPECT_TRUE(mend.destination() == mended(mend.source).substr(0, 128 + 2 * 100000)) << c.error;
    }
}

// The break comes once a block has been copied, before the next. (A break raised as a copy is
// entered starts the interrupt timer, which cuts that copy short wherever it outlasts the timer's
// interval, as on a busy machine: the destination is then a shorter prefix, never a wrong one.)
TEST(KernelCopy, ABreakIsSeenBetweenTwoKernelBlocks)
{
    InProcess mend(large_size);
    mend.system.kernel_copy = true;
    mend.run({{.call = Call::copy_file_range,
                  .nth = first_kernel_copy + 1,
                  .error = 0,
                  .accept = 100000,
                  .after = [] { std::raise(SIGINT); }},
        {.call = Call::copy_file_range, .nth = 2, .error = 0, .persistent = true, .accept = 100000}});
    EXPECT_EQ(mend.system.output, mend.progress() + "*Break*");
    EXPECT_TRUE(mend.destination() == mended(mend.source).substr(0, 128 + 2 * 100000));
}
#endif

// ---- the tail spliced through a pipe ----

// The tail moves in blocks of 100000 bytes: block k goes into the pipe at splice 2k - 1 and out
// at splice 2k.
constexpr std::size_t splice_block = 100000;
const Fault blocks_of_100000 = {.call = Call::splice, .error = 0, .persistent = true, .accept = splice_block};

// A system with pipes, on a file system where storage is preallocated.
void with_pipes(InProcess& mend, bool kernel_copy = true)
{
    mend.system.pipes = true;
    mend.system.kernel_copy = kernel_copy;
    mend.system.file_system = EXT4_SUPER_MAGIC;
}

int open_descriptors()
{
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// The tail through a pipe, with storage preallocated, on real files. A build without splice has only
// the refusal of the pipe itself, and one without copy_file_range only the reads and writes
// after it.
constexpr bool have_splice = CHARWELD_HAVE_PIPE_SPLICE && CHARWELD_HAVE_FALLOCATE;

// What a file holds on the disk, by its stat; a size of -1 where it has none.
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

#if CHARWELD_HAVE_PIPE_SPLICE && CHARWELD_HAVE_FALLOCATE
// No storage is preallocated past the end of the file: what it holds fits its size.
bool nothing_preallocated_past_end(const std::string& path)
{
    Held file = held(path);
    return file.size >= 0 && file.allocated <= (file.size + file.block - 1) / file.block * file.block;
}

TEST(Splice, BetweenTwoFilesTheTailGoesThroughOnePipeWithStoragePreallocated)
{
    InProcess mend(large_size);
    with_pipes(mend);
    int before = open_descriptors();
    mend.run({});
    EXPECT_EQ(mend.system.output, mend.progress());
    EXPECT_TRUE(mend.destination() == mended(mend.source));
    EXPECT_EQ(mend.system.count(Call::read), 3) << "only the prologue is read";
    EXPECT_EQ(mend.system.count(Call::copy_file_range), 0);
    EXPECT_EQ(mend.system.count(Call::pipe), 1);
    EXPECT_EQ(mend.system.count(Call::fallocate), 1);
    EXPECT_EQ(open_descriptors(), before) << "the pipe is closed with the files";
    EXPECT_TRUE(nothing_preallocated_past_end(mend.dir / "d"));
}
#endif

TEST(Splice, WhereSpliceOrThePipeIsRefusedTheNextWayTakesOverWithoutLosingAByte)
{
    struct Case {
        const char* what;
        std::vector<Fault> faults;
        bool kernel_copy = true;  // else reads and writes come after the splice
    };
    const Case cases[] = {
        {"no pipe", {{.call = Call::pipe, .error = EMFILE}}},
        {"no pipe, no copy_file_range", {{.call = Call::pipe, .error = EMFILE}}, false},
        {"pipe size refused", {{.call = Call::set_pipe_size, .error = EPERM}}},
        {"pipe size refused every time", {{.call = Call::set_pipe_size, .error = EPERM, .persistent = true}}},
        {"pipe size refused, no copy_file_range", {{.call = Call::set_pipe_size, .error = EBUSY}}, false},
        {"first splice in", {{.call = Call::splice, .nth = 1, .error = EINVAL}}},
        {"first splice in, no copy_file_range", {{.call = Call::splice, .nth = 1, .error = ENOSYS}}, false},
        {"splice in part way", {{.call = Call::splice, .on = "/s", .nth = 3, .error = EINVAL}}},
        {"first splice out", {{.call = Call::splice, .on = "/d", .nth = 1, .error = EINVAL}}},
        {"splice out part way", {{.call = Call::splice, .on = "/d", .nth = 2, .error = EOPNOTSUPP}}},
        {"splice out part way, no copy_file_range",
            {{.call = Call::splice, .on = "/d", .nth = 2, .error = EXDEV}}, false},
        // Block 2 goes out in part, then the rest of it is refused.
        {"splice out part way through a block",
            {{.call = Call::splice, .on = "/d", .nth = 2, .error = 0, .accept = 30000},
                {.call = Call::splice, .on = "/s", .nth = 3, .error = EINVAL}}},
    };
    for (const auto& c : cases) {
        // A row that makes a pipe, or copies in the kernel, needs the build to have the call.
        bool pipe_made = c.faults.front().call != Call::pipe;
        if ((pipe_made && !have_splice) || (c.kernel_copy && !CHARWELD_HAVE_COPY_FILE_RANGE))
            continue;
        InProcess mend(large_size);
        with_pipes(mend, c.kernel_copy);
        int before = open_descriptors();
        auto faults = c.faults;
        faults.push_back(blocks_of_100000);
        mend.run(faults);
        EXPECT_EQ(mend.system.output, mend.progress()) << c.what;
        EXPECT_TRUE(mend.destination() == mended(mend.source)) << c.what;
        if (c.kernel_copy)
            EXPECT_GT(mend.system.count(Call::copy_file_range), 0) << c.what;
        else
            EXPECT_GT(mend.system.count(Call::read), 3) << c.what;
        EXPECT_EQ(open_descriptors(), before) << c.what;
    }
}

#if CHARWELD_HAVE_PIPE_SPLICE && CHARWELD_HAVE_FALLOCATE
TEST(Splice, PreallocationRefusedOrNotWorthItChangesNothing)
{
    struct Case {
        const char* what;
        std::vector<Fault> faults;
        long file_system;
        int fallocate_calls;
    };
    const Case cases[] = {
        {"no space for the preallocation", {{.call = Call::fallocate, .error = ENOSPC}}, EXT4_SUPER_MAGIC, 1},
        {"no preallocation on this file system", {{.call = Call::fallocate, .error = EOPNOTSUPP}},
            EXT4_SUPER_MAGIC, 1},
        {"file system unknown", {{.call = Call::fstatfs, .error = ENOSYS, .persistent = true}},
            EXT4_SUPER_MAGIC, 0},
        {"memory", {}, TMPFS_MAGIC, 0},
    };
    for (const auto& c : cases) {
        InProcess mend(large_size);
        with_pipes(mend);
        mend.system.file_system = c.file_system;
        mend.run(c.faults);
        EXPECT_EQ(mend.system.output, mend.progress()) << c.what;
        EXPECT_TRUE(mend.destination() == mended(mend.source)) << c.what;
        EXPECT_EQ(mend.system.count(Call::fallocate), c.fallocate_calls) << c.what;
        EXPECT_TRUE(nothing_preallocated_past_end(mend.dir / "d")) << c.what;
    }
}

TEST(Splice, FailuresPartWayKeepTheBytesOfTheBlocksBeforeAndGiveThePreallocationBack)
{
    struct Case {
        int nth;    // the splice that fails: odd into the pipe, even out of it
        int error;  // 0: the splice out takes nothing, as a full file does
        const char* message;
        const char* step;
    };
    const Case cases[] = {{6, ENOSPC, "Disk full", "0150"}, {6, EDQUOT, "Disk full", "0150"},
        {6, EFBIG, "Disk full", "0150"}, {6, 0, "Disk full", "0150"}, {6, EIO, "Device I/O error", "0140"},
        {5, EIO, "Device I/O error", "0140"}};
    for (const auto& c : cases) {
        InProcess mend(large_size);
        with_pipes(mend);
        // The real file system, whose preallocation must be given back.
        mend.system.file_system = 0;
        mend.run({{.call = Call::splice, .nth = c.nth, .error = c.error, .deliver_nothing = c.error == 0},
            blocks_of_100000});
        EXPECT_EQ(mend.system.output, mend.progress() + report(c.message, c.step)) << c.error;
        EXPECT_TRUE(mend.destination() == mended(mend.source).substr(0, 128 + 2 * splice_block)) << c.error;
        EXPECT_TRUE(nothing_preallocated_past_end(mend.dir / "d")) << c.error;
    }
}

TEST(Splice, ABreakIsSeenBetweenTwoBlocksAndThePreallocationIsGivenBack)
{
    InProcess mend(large_size);
    with_pipes(mend);
    mend.system.file_system = 0;
    // Once the second block is out of the pipe (see the kernel copy's test for why not sooner).
    mend.run({{.call = Call::splice,
                  .on = "/d",
                  .nth = 2,
                  .error = 0,
                  .accept = splice_block,
                  .after = [] { std::raise(SIGINT); }},
        blocks_of_100000});
    EXPECT_EQ(mend.system.output, mend.progress() + "*Break*");
    EXPECT_TRUE(mend.destination() == mended(mend.source).substr(0, 128 + 2 * splice_block));
    EXPECT_TRUE(nothing_preallocated_past_end(mend.dir / "d"));
}
#endif

// ---- the storage preallocated for a large destination ----

// On an ext4 of the test's own (a loop device in a mount namespace of its own, wherever the
// checkout lies), every way out of the built binary leaves no block past the destination's end.

// No extent of the file lies past its last block (FIEMAP), and what it holds on the disk (what
// du counts) is its size, give or take the blocks of its extent tree: a file that once had
// storage preallocated far past its end keeps the deeper tree that storage needed.
void expect_no_extent_past_end(const std::string& path)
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

// An ext4 that preallocates storage past a file's end and tells its extents, on a directory of
// the test's own.
class Preallocation : public ::testing::Test {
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

TEST_F(Preallocation, AFileSizeLimitLeavesTheBytesThatFitAndNoPreallocationPastThem)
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
    expect_no_extent_past_end(*this / "d");
}

TEST_F(Preallocation, ABreakDuringALargeCopyLeavesNoPreallocationPastWhatWasWritten)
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
    expect_no_extent_past_end(destination);
}

// A run that dies without closing its files gives nothing back: what storage it had
// preallocated past its end stays with the file. It preallocates one window (64 MiB, the README
// says) ahead of its writes, so no more than that is left.
TEST_F(Preallocation, ARunKilledMidCopyLeavesAtMostOneWindowPastItsEnd)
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
