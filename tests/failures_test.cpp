// Failures caused from outside, on real files: each row names its files, the arguments, the
// report that must end the output and what the files hold afterwards.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "harness.h"

namespace charweld::test {
namespace {

std::string upper(std::string text)
{
    for (auto& byte : text)
        if (byte >= 'a' && byte <= 'z')
            byte = static_cast<char>(byte - 32);
    return text;
}

const std::string source_bytes = pattern(1500, 7);

struct Row {
    const char* title;
    std::function<void(const TempDir&)> setup;
    std::vector<std::string> args;
    std::string message;
    std::string step;
    std::function<void(const TempDir&)> check;
    bool unprivileged = false;
};

void untouched_source(const TempDir& dir)
{
    EXPECT_EQ(dir.read("s"), source_bytes);
}

void nothing_written(const TempDir& dir)
{
    untouched_source(dir);
    EXPECT_FALSE(dir.read("d"));
}

void with_source(const TempDir& dir)
{
    dir.write("s", source_bytes);
}

void link_to_source(const TempDir& dir, bool symbolic)
{
    with_source(dir);
    int made = symbolic ? symlink("s", (dir / "d").c_str()) : link((dir / "s").c_str(), (dir / "d").c_str());
    ASSERT_EQ(made, 0);
}

void check_row(const Row& row)
{
    SCOPED_TRACE(row.title);
    TempDir dir;
    if (row.setup)
        row.setup(dir);
    std::vector<std::string> args;
    for (const auto& arg : row.args)
        args.push_back(arg.starts_with("@") ? dir / arg.substr(1) : arg);
    Outcome run = run_charweld(args, {.directory = dir.path(), .unprivileged = row.unprivileged});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.output, progress_output(upper(args[0]), upper(args[1])) + report(row.message, row.step));
    if (row.check)
        row.check(dir);
}

const std::string long_name = "/" + std::string(125, 'n') + "/abc";  // 130 characters

TEST(Failures, NamesThatBreakTheNameRules)
{
    const Row rows[] = {
        {"asterisk in the source's last component", with_source, {"a*.fnt", "d"}, "Bad file name", "0100",
            [](const TempDir& dir) {
                EXPECT_FALSE(dir.read("d"));
                EXPECT_FALSE(dir.read("a*.fnt"));
            }},
        {"question mark in the destination", with_source, {"s", "d?"}, "Bad file name", "0110",
            [](const TempDir& dir) {
                untouched_source(dir);
                EXPECT_FALSE(dir.read("d?"));
            }},
        {"colon, no drive letters", with_source, {"s", "c:d"}, "Bad file name", "0110", untouched_source},
        {"control byte", with_source, {"s", "d\x1b"}, "Bad file name", "0110", untouched_source},
        {"above the root", with_source, {"s", "/../d"}, "Bad file name", "0110", untouched_source},
        {"canonical name of 130 characters", with_source, {"s", long_name}, "Bad file name", "0110",
            untouched_source},
        {"asterisk in a directory is no wildcard", with_source, {"s", "x*/d"}, "Path not found", "0110",
            nothing_written},
    };
    for (const auto& row : rows)
        check_row(row);
    for (char bad : std::string("\"+,;<=>[]|")) {
        std::string name = std::string("d") + bad + "x";
        check_row({"bad character", with_source, {"s", name}, "Bad file name", "0110", untouched_source});
    }
}

TEST(Failures, ACanonicalNameOf129CharactersIsAllowed)
{
    TempDir dir;
    std::string name = "/" + std::string(124, 'n') + "/abc";  // 129 characters
    Outcome run = run_charweld({"s", name}, {.directory = dir.path()});
    EXPECT_EQ(run.output, progress_output("S", upper(name)) + report("Path not found", "0110"));
}

TEST(Failures, TheCurrentDirectoryCountsTowardsTheLimit)
{
    TempDir dir;
    std::string deep = std::string(200 - dir.path().size(), 'x');
    dir.make_directory(deep);
    Outcome run = run_charweld({"s", "d"}, {.directory = dir / deep});
    EXPECT_EQ(run.output, progress_output("S", "D") + report("Bad file name", "0100"));
}

TEST(Failures, PathsAndFilesTheHostRefuses)
{
    const Row rows[] = {
        {"missing directory for the destination", with_source, {"s", "nodir/d"}, "Path not found", "0110",
            [](const TempDir& dir) {
                untouched_source(dir);
                EXPECT_FALSE(dir.read("nodir"));
            }},
        {"missing directory for the source", nullptr, {"nodir/s", "d"}, "Path not found", "0100",
            [](const TempDir& dir) { EXPECT_FALSE(dir.read("d")); }},
        {"a file used as a directory", with_source, {"s", "s/d"}, "Path not found", "0110", untouched_source},
        {"a loop of symbolic links",
            [](const TempDir& dir) {
                with_source(dir);
                ASSERT_EQ(symlink("d", (dir / "d").c_str()), 0);
            },
            {"s", "d"}, "Path not found", "0110", untouched_source},
        {"directory as the destination",
            [](const TempDir& dir) {
                with_source(dir);
                dir.make_directory("d");
            },
            {"s", "d"}, "Path/File access error", "0110", untouched_source},
        {"directory as the source", [](const TempDir& dir) { dir.make_directory("s"); }, {"s", "d"},
            "Path/File access error", "0100", [](const TempDir& dir) { EXPECT_FALSE(dir.read("d")); }},
        {"read-only destination",
            [](const TempDir& dir) {
                with_source(dir);
                dir.write("d", "old", 0444);
            },
            {"s", "d"}, "Path/File access error", "0110",
            [](const TempDir& dir) {
                untouched_source(dir);
                EXPECT_EQ(dir.read("d"), "old");
            },
            true},
        {"destination in a directory that refuses new files",
            [](const TempDir& dir) {
                dir.make_directory("ro", 0555);
                dir.write("s", source_bytes);
            },
            {"s", "ro/d"}, "Path/File access error", "0110",
            [](const TempDir& dir) {
                untouched_source(dir);
                EXPECT_FALSE(dir.read("ro/d"));
            },
            true},
        {"unreadable source", [](const TempDir& dir) { dir.write("s", source_bytes, 0); }, {"s", "d"},
            "Path/File access error", "0100", [](const TempDir& dir) { EXPECT_FALSE(dir.read("d")); }, true},
    };
    for (const auto& row : rows)
        check_row(row);
}

TEST(Failures, TheSourceUnderAnotherNameIsAlreadyOpen)
{
    auto source_kept = [](const TempDir& dir) { untouched_source(dir); };
    const Row rows[] = {
        {"through ./", with_source, {"s", "./s"}, "File already open", "0110", source_kept},
        {"through ..",
            [](const TempDir& dir) {
                with_source(dir);
                dir.make_directory("sub");
            },
            {"s", "sub/../s"}, "File already open", "0110", source_kept},
        {"through an absolute name", with_source, {"s", "@s"}, "File already open", "0110", source_kept},
        {"through a symbolic link", [](const TempDir& dir) { link_to_source(dir, true); }, {"s", "d"},
            "File already open", "0110", source_kept},
        {"through a hard link", [](const TempDir& dir) { link_to_source(dir, false); }, {"s", "d"},
            "File already open", "0110", source_kept},
        {"a missing source is created first", nullptr, {"s", "./s"}, "File already open", "0110",
            [](const TempDir& dir) { EXPECT_EQ(dir.read("s"), ""); }},
    };
    for (const auto& row : rows)
        check_row(row);
}

TEST(Failures, AnArgumentHoldingTwoWordsTouchesNothing)
{
    for (const auto& args : std::vector<std::vector<std::string>>{{"a b", "c"}, {"a", "b\tc"}, {"a b"}}) {
        TempDir dir;
        Outcome run = run_charweld(args, {.directory = dir.path()});
        EXPECT_EQ(run.output, "CHARWELD     Rev 1.1\r\n" + report("Bad file name", "0010"));
        for (const char* name : {"a", "A", "b", "B", "c", "C", "a b"})
            EXPECT_FALSE(dir.read(name)) << name;
    }
    // Blanks only around an argument are fine.
    TempDir dir;
    dir.write("a", source_bytes);
    run_charweld({" a ", "\tb"}, {.directory = dir.path()});
    EXPECT_TRUE(dir.read("b") == mended(source_bytes));
}

TEST(Failures, AVanishedCurrentDirectoryIsAnUnavailableDevice)
{
    TempDir dir;
    dir.make_directory("gone");
    std::string gone = dir / "gone";
    Outcome run = run_charweld({"s", "d"}, {.directory = gone, .in_child = [&] {
                                                if (rmdir(gone.c_str()) != 0)
                                                    _exit(119);
                                            }});
    EXPECT_EQ(run.output, progress_output("S", "D") + report("Device unavailable", "0100"));
}

TEST(Failures, AFileSizeLimitIsAFullDiskWithTheBytesThatFit)
{
    TempDir dir;
    std::string source = pattern(1 << 20, 3);
    dir.write("s", source);
    Outcome run = run_charweld({"s", "d"}, {.directory = dir.path(), .file_size_limit = 100000});
    EXPECT_EQ(run.output, progress_output("S", "D") + report("Disk full", "0150"));
    EXPECT_TRUE(dir.read("d") == mended(source).substr(0, 100000));
}

// ---- on file systems of their own ----

class Mounted : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(private_mounts()) << "cannot make a private mount namespace";
        dir_.make_directory("m");
    }
    void TearDown() override { umount2((dir_ / "m").c_str(), MNT_DETACH); }

    void mount_tmpfs(const std::string& options)
    {
        ASSERT_EQ(mount("tmpfs", (dir_ / "m").c_str(), "tmpfs", 0, options.c_str()), 0) << strerror(errno);
        chmod((dir_ / "m").c_str(), 0777);
    }
    void make_read_only()
    {
        std::string target = dir_ / "m";
        ASSERT_EQ(mount(target.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0);
        ASSERT_EQ(mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    }

    TempDir dir_;
};

TEST_F(Mounted, ADestinationOnAReadOnlyMountIsRefused)
{
    mount_tmpfs("size=1m");
    dir_.write("m/old", "old");
    make_read_only();
    dir_.write("s", source_bytes);
    for (const char* name : {"m/old", "m/new"}) {
        Outcome run = run_charweld({"s", name}, {.directory = dir_.path()});
        EXPECT_EQ(run.output, progress_output("S", upper(name)) + report("Permission denied", "0110"));
    }
    EXPECT_EQ(dir_.read("m/old"), "old");
    EXPECT_FALSE(dir_.read("m/new"));
}

TEST_F(Mounted, ASourceOnAReadOnlyMountIsMended)
{
    mount_tmpfs("size=1m");
    dir_.write("m/s", source_bytes);
    make_read_only();
    Outcome run = run_charweld({"m/s", "d"}, {.directory = dir_.path()});
    EXPECT_EQ(run.output, progress_output("M/S", "D"));
    EXPECT_TRUE(dir_.read("d") == mended(source_bytes));
}

TEST_F(Mounted, AFullDiskKeepsWhatTheFileSystemTook)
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

TEST_F(Mounted, NoFreeEntryForANewFileIsTooManyFiles)
{
    mount_tmpfs("size=1m,nr_inodes=2");
    dir_.write("m/filler", "");
    dir_.write("s", source_bytes);
    Outcome run = run_charweld({"s", "m/d"}, {.directory = dir_.path()});
    EXPECT_EQ(run.output, progress_output("S", "M/D") + report("Too many files", "0110"));
}

TEST_F(Mounted, TheSourcePositionStopsAtTwoGibibytesInAKernelCopyToo)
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

// ---- the position limit ----

TEST(Limits, TheSourcePositionStopsAtTwoGibibytes)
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

}  // namespace
}  // namespace charweld::test

namespace charweld::test {
namespace {

TEST(Output, StandardOutputThatCannotBeWrittenDoesNotStopTheMend)
{
    for (const char* output : {"/dev/full", "closed"}) {
        TempDir dir;
        dir.write("s", source_bytes);
        Outcome run = run_charweld({"s", "d"}, {.directory = dir.path(), .output_to = output});
        EXPECT_EQ(run.status, 255) << output;
        EXPECT_TRUE(dir.read("d") == mended(source_bytes)) << output;
        EXPECT_EQ(dir.read("s"), source_bytes) << "no console text may land in a file";
    }
}

TEST(Output, AClosedPipeOnStandardOutputDoesNotStopTheMend)
{
    TempDir dir;
    dir.write("s", source_bytes);
    // The reader of standard output is gone before the run writes: SIGPIPE must not end it.
    Outcome run = run_charweld({"s", "d"}, {.directory = dir.path(), .in_child = [] {
                                                int ends[2];
                                                if (pipe(ends) != 0)
                                                    _exit(119);
                                                dup2(ends[1], STDOUT_FILENO);
                                                close(ends[0]);
                                                close(ends[1]);
                                            }});
    EXPECT_EQ(run.status, 255);
    EXPECT_TRUE(dir.read("d") == mended(source_bytes));
}

TEST(Output, RedirectedOutputHoldsExactlyTheLinesOfTheRun)
{
    TempDir dir;
    dir.write("s", source_bytes);
    run_charweld({"s", "d"}, {.directory = dir.path(), .output_to = dir / "out"});
    EXPECT_EQ(dir.read("out"), progress_output("S", "D"));
    run_charweld({"s", "nodir/d"}, {.directory = dir.path(), .output_to = dir / "out"});
    EXPECT_EQ(dir.read("out"), progress_output("S", "NODIR/D") + report("Path not found", "0110"));
}

}  // namespace
}  // namespace charweld::test
