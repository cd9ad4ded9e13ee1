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
#include "mounts.h"

namespace charweld::test {
namespace {

// The address tells which file was refused: in these rows 0100 goes with the source and 0110 with
// the destination. The message follows the kind of refusal: a path that cannot be walked (a
// directory missing, a plain file in its place, a loop of links) is "Path not found", while a
// directory opened as a file or a permission refused is "Path/File access error".
TEST(Failures, PathsAndFilesTheHostRefuses)
{
    // The rows that rest on mode bits (0444, 0555, 0) ask for an unprivileged run, because root
    // passes over such bits and the open would succeed. The directory rows need no such option:
    // the kernel refuses to open a directory for writing, or to read bytes from one, for root as
    // well.
    const Failing rows[] = {
        {{.title = "missing directory for the destination",
             .before = {source_file},
             .args = {"s", "nodir/d"},
             .after = {source_kept, {"nodir", must_not_exist}}},
            "Path not found", "0110"},
        {{.title = "missing directory for the source",
             .args = {"nodir/s", "d"},
             .after = {{"d", must_not_exist}}},
            "Path not found", "0100"},
        {{.title = "a file used as a directory",
             .before = {source_file},
             .args = {"s", "s/d"},
             .after = {source_kept}},
            "Path not found", "0110"},
        {{.title = "a loop of symbolic links",
             .before = {source_file},
             .args = {"s", "d"},
             .after = {source_kept},
             .setup = [](const TempDir& dir) { ASSERT_EQ(symlink("d", (dir / "d").c_str()), 0); }},
            "Path not found", "0110"},
        {{.title = "directory as the destination",
             .before = {source_file, {"d/"}},
             .args = {"s", "d"},
             .after = {source_kept}},
            "Path/File access error", "0110"},
        {{.title = "directory as the source",
             .before = {{"s/"}},
             .args = {"s", "d"},
             .after = {{"d", must_not_exist}}},
            "Path/File access error", "0100"},
        {{.title = "read-only destination",
             .before = {source_file, {"d", "old", 0444}},
             .args = {"s", "d"},
             .after = {source_kept, {"d", "old"}},
             .options = {.unprivileged = true}},
            "Path/File access error", "0110"},
        {{.title = "destination in a directory that refuses new files",
             .before = {{"ro/", "", 0555}, source_file},
             .args = {"s", "ro/d"},
             .after = {source_kept, {"ro/d", must_not_exist}},
             .options = {.unprivileged = true}},
            "Path/File access error", "0110"},
        {{.title = "unreadable source",
             .before = {{"s", source_bytes, 0}},
             .args = {"s", "d"},
             .after = {{"d", must_not_exist}},
             .options = {.unprivileged = true}},
            "Path/File access error", "0100"},
    };
    for (const auto& row : rows)
        check_failing(row);
}

// A hard link is an entry of its own with no target to follow, so neither comparing the names as
// text nor resolving links would find that row's match; only the identity of the file behind both
// names shows it.
TEST(Failures, TheSourceUnderAnotherNameIsAlreadyOpen)
{
    // Gives back the setup step for a row. The flag is captured by value because the step runs
    // after this call has returned.
    auto link_to_source = [](bool symbolic) {
        return [symbolic](const TempDir& dir) {
            // A symbolic link's target is kept as text and looked up from the link's own
            // directory, so a bare "s" is enough; link() looks both names up from the current
            // directory of the test and needs them in full.
            int made =
                symbolic ? symlink("s", (dir / "d").c_str()) : link((dir / "s").c_str(), (dir / "d").c_str());
            ASSERT_EQ(made, 0);
        };
    };
    // In the last row both names mean the same file, but it does not exist, so the source's own
    // failure at 0100 has to come before any report at 0110.
    const Failing rows[] = {
        {{.title = "through ./", .before = {source_file}, .args = {"s", "./s"}, .after = {source_kept}},
            "File already open", "0110"},
        {{.title = "through ..",
             .before = {source_file, {"sub/"}},
             .args = {"s", "sub/../s"},
             .after = {source_kept}},
            "File already open", "0110"},
        {{.title = "through a symbolic link",
             .before = {source_file},
             .args = {"s", "d"},
             .after = {source_kept},
             .setup = link_to_source(true)},
            "File already open", "0110"},
        {{.title = "through a hard link",
             .before = {source_file},
             .args = {"s", "d"},
             .after = {source_kept},
             .setup = link_to_source(false)},
            "File already open", "0110"},
        {{.title = "a missing source is not found before the names are compared",
             .args = {"s", "./s"},
             .after = {{"s", must_not_exist}}},
            "File not found", "0100"},
    };
    for (const auto& row : rows)
        check_failing(row);
    // The absolute name is part of the arguments, so the directory must exist before the row is
    // built, and the same one is handed on for the run.
    TempDir dir;
    check_failing({{.title = "through an absolute name",
                       .before = {source_file},
                       .args = {"s", dir / "s"},
                       .after = {source_kept}},
                      "File already open", "0110"},
        &dir);
}

// ---- on file systems of their own ----

class Mounted : public OwnTmpfs { };

// A read-only mount gives "Permission denied", where a refusal by mode bits gives "Path/File
// access error". An existing file and a new name must both end so.
TEST_F(Mounted, ADestinationOnAReadOnlyMountIsRefused)
{
    mount_tmpfs("size=1m");
    // Written before the mount turns read-only, as nothing can be put there afterwards; "s" lies
    // outside the mount and can follow.
    dir_.write("m/old", "old");
    make_read_only();
    dir_.write("s", source_bytes);
    for (const char* name : {"m/old", "m/new"}) {
        Outcome run = run_charweld({"s", name}, {.directory = dir_.path()});
        EXPECT_EQ(run.output, progress_output("S", upper_case(name)) + report("Permission denied", "0110"));
    }
    EXPECT_EQ(dir_.read("m/old"), "old");
    EXPECT_FALSE(dir_.read("m/new"));
}

// Only the destination needs a writable place: the output is the progress alone, with no report
// after it.
TEST_F(Mounted, ASourceOnAReadOnlyMountIsMended)
{
    mount_tmpfs("size=1m");
    dir_.write("m/s", source_bytes);
    make_read_only();
    Outcome run = run_charweld({"m/s", "d"}, {.directory = dir_.path()});
    EXPECT_EQ(run.output, progress_output("M/S", "D"));
    EXPECT_TRUE(dir_.read("d") == mended(source_bytes));
}

TEST_F(Mounted, NoFreeEntryForANewFileIsTooManyFiles)
{
    // The limit is on inodes, not bytes: the mount's root directory takes one of the two and the
    // empty filler the other, so creating "m/d" fails although nearly the whole megabyte is free.
    mount_tmpfs("size=1m,nr_inodes=2");
    dir_.write("m/filler", "");
    dir_.write("s", source_bytes);
    Outcome run = run_charweld({"s", "m/d"}, {.directory = dir_.path()});
    EXPECT_EQ(run.output, progress_output("S", "M/D") + report("Too many files", "0110"));
}

}  // namespace
}  // namespace charweld::test

namespace charweld::test {
namespace {

}  // namespace
}  // namespace charweld::test
