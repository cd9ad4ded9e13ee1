// The openings of the source and the destination: names that lead nowhere or to what is no file,
// files refused, the source under a second name, standard output as either file, a destination
// truncated, on read-only and full mounts, on the lower layer of an overlay or on a file system
// that numbers each name; and what a new destination is given once it holds the whole mend.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "harness.h"
#include "in_process.h"
#include "mounts.h"
#include "os/posix/features.h"

namespace charweld::test {
namespace {

const std::string font = pattern(1500, 9);

std::string not_found_after(const std::string& source, const std::string& destination, const char* step)
{
    return progress_output(source, destination) + report("File not found", step);
}

TEST(Openings, AMissingSourceCreatesNothingAndCostsNothing)
{
    auto dangling = [](const char* name, const char* target) {
        return [=](const TempDir& dir) { ASSERT_EQ(symlink(target, (dir / name).c_str()), 0); };
    };
    const Row rows[] = {
        {.title = "a missing source, no destination: no file is made",
            .args = {"none.fnt", "d"},
            .output = not_found_after("NONE.FNT", "D", "0100"),
            .after = {{"none.fnt", must_not_exist}, {"d", must_not_exist}}},
        {.title = "a mistyped source leaves the existing destination whole",
            .before = {{"good.fnt", font}},
            .args = {"olf.fnt", "good.fnt"},
            .output = not_found_after("OLF.FNT", "GOOD.FNT", "0100"),
            .after = {{"olf.fnt", must_not_exist}, {"good.fnt", font}}},
        {.title = "a missing font mended under its own name: nothing is made, no temporary file",
            .args = {"f.fnt", "f.fnt"},
            .output = not_found_after("F.FNT", "F.FNT", "0100"),
            .after = {{"f.fnt", must_not_exist}, {temporary, must_not_exist}}},
        {.title = "a source that is a link leading nowhere: its target is not made",
            .args = {"s", "d"},
            .output = not_found_after("S", "D", "0100"),
            .after = {{"t.fnt", must_not_exist}, {"d", must_not_exist}},
            .setup = dangling("s", "t.fnt")},
        {.title = "a destination that is a link leading nowhere is not followed",
            .before = {{"s", font}},
            .args = {"s", "d"},
            .output = not_found_after("S", "D", "0110"),
            .after = {{"s", font}, {"t.fnt", must_not_exist}},
            .setup = dangling("d", "t.fnt")},
        {.title = "a read-only source is mended by an unprivileged user",
            .before = {{"s", font, 0444}},
            .args = {"s", "d"},
            .output = progress_output("S", "D"),
            .after = {{"s", font}, {"d", mended(font)}},
            .options = {.unprivileged = true}},
    };
    for (const Row& row : rows)
        check_row(row);
}

TEST(Openings, PathsAndFilesTheHostRefuses)
{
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

TEST(Openings, TheSourceUnderAnotherNameIsAlreadyOpen)
{
    auto link_to_source = [](bool symbolic) {
        return [symbolic](const TempDir& dir) {
            int made =
                symbolic ? symlink("s", (dir / "d").c_str()) : link((dir / "s").c_str(), (dir / "d").c_str());
            ASSERT_EQ(made, 0);
        };
    };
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
    TempDir dir;
    check_failing({{.title = "through an absolute name",
                       .before = {source_file},
                       .args = {"s", dir / "s"},
                       .after = {source_kept}},
                      "File already open", "0110"},
        &dir);
}

TEST(Openings, StandardOutputIsRefusedAsTheDestination)
{
    for (const char* destination : {"/dev/stdout", "out"}) {
        TempDir dir;
        dir.write("s", pattern(3000, 10));
        std::string shown = destination == std::string("out") ? "OUT" : "/DEV/STDOUT";
        Outcome run = run_charweld({"s", destination}, {.directory = dir.path(), .output_to = dir / "out"});
        EXPECT_EQ(run.status, 255);
        EXPECT_EQ(dir.read("out"), progress_output("S", shown) + report("File already open", "0110"))
            << destination;
        EXPECT_EQ(dir.read("s"), pattern(3000, 10));
    }
}

TEST(Openings, StandardOutputOntoTheFontGetsNothingAndTheReportGoesToStandardError)
{
    struct Case {
        const char* line;  // standard error goes to "err"
        const char* step;
    };
    const Case cases[] = {
        {"$CHARWELD a.fnt b.fnt >> a.fnt 2> err", "0100"},
        {"$CHARWELD a.fnt b.fnt 1<> a.fnt 2> err", "0100"},
        {"$CHARWELD A.FNT b.fnt >> link.fnt 2> err", "0100"},
        {"$CHARWELD a.fnt a.fnt >> a.fnt 2> err", "0110"},
        {"$CHARWELD a.fnt A.FNT >> A.FNT 2> err", "0110"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        TempDir dir;
        const std::string original = pattern(3000, 13);
        dir.write("a.fnt", original);
        dir.write("A.FNT", original);
        ASSERT_EQ(symlink("A.FNT", (dir / "link.fnt").c_str()), 0);
        Outcome run = shell(std::string("CHARWELD=") + binary + "; " + c.line, dir.path());
        EXPECT_EQ(run.status, 255);
        EXPECT_TRUE(dir.read("a.fnt") == original && dir.read("A.FNT") == original) << "a font was written";
        EXPECT_EQ(dir.read("err"), report("File already open", c.step));
        EXPECT_EQ(dir.read("b.fnt"), must_not_exist) << "no file may be touched";
        EXPECT_EQ(dir.read(temporary), must_not_exist) << "no file may be touched";
    }
}

// The destination is truncated at its closing even when nothing was written to it.
TEST(Openings, AFailureBeforeTheFirstWriteStillTruncatesAnExistingDestination)
{
    TempDir dir;
    dir.make_directory("s");
    dir.write("d", "old content");
    // A directory as the source fails at its opening: the destination is not opened yet.
    Outcome at_opening = run_charweld({"s", "d"}, {.directory = dir.path()});
    EXPECT_EQ(at_opening.output, progress_output("S", "D") + report("Path/File access error", "0100"));
    EXPECT_EQ(dir.read("d"), "old content");
    // A source that cannot be read fails after the destination is open: it is truncated at closing.
    Outcome after_opening = run_charweld({"/proc/self/mem", "d"}, {.directory = dir.path()});
    EXPECT_EQ(
        after_opening.output, progress_output("/PROC/SELF/MEM", "D") + report("Device I/O error", "0120"));
    EXPECT_EQ(dir.read("d"), "");
}

// ---- what a new destination is given ----

int mode_of(const std::string& path)
{
    struct stat status { };
    return stat(path.c_str(), &status) == 0 ? static_cast<int>(status.st_mode & 07777) : -1;
}

// As cp gives a new file the source's permission bits: less the umask, with no set-user bit.
TEST(Openings, ANewDestinationIsAllowedWhatTheSourceAllowsLessTheUmask)
{
    struct Case {
        int source;
        mode_t umask;
        int destination;
    };
    const Case cases[] = {{0600, 022, 0600}, {0644, 022, 0644}, {0664, 027, 0640}, {0755, 077, 0700},
        {04755, 022, 0755}, {0444, 022, 0444}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.source) + " under umask " + std::to_string(c.umask));
        TempDir dir;
        dir.write("s", font, c.source);
        Outcome run =
            run_charweld({"s", "d"}, {.directory = dir.path(), .in_child = [&] { umask(c.umask); }});
        EXPECT_EQ(run.output, progress_output("S", "D"));
        EXPECT_TRUE(dir.read("d") == mended(font));
        EXPECT_EQ(mode_of(dir / "d"), c.destination);
    }
}

TEST(Openings, WhatANewDestinationIsNotGiven)
{
    CHARWELD_NEEDS_ROOT("give a file a group its user is not in (chown)");
    // An existing destination keeps what it had.
    {
        TempDir dir;
        dir.write("s", font, 0600);
        dir.write("d", "old", 0664);
        run_charweld({"s", "d"}, {.directory = dir.path()});
        EXPECT_TRUE(dir.read("d") == mended(font));
        EXPECT_EQ(mode_of(dir / "d"), 0664);
    }
    // A run that fails, or is broken off, leaves a file it made private: it never held the whole
    // mend. The break comes while the run waits for more of a FIFO.
    {
        TempDir dir;
        std::string large = pattern(1 << 20, 4);
        dir.write("s", large, 0644);
        Outcome run = run_charweld({"s", "d"}, {.directory = dir.path(), .file_size_limit = 100000});
        EXPECT_EQ(run.output, progress_output("S", "D") + report("Disk full", "0150"));
        EXPECT_EQ(mode_of(dir / "d"), 0600);

        // The FIFO is held open for writing (and reading, so that holding it never waits), with
        // 1000 bytes in it: the run reads them and waits for more.
        ASSERT_EQ(mkfifo((dir / "f").c_str(), 0644), 0);
        int fifo = open((dir / "f").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fifo, 0);
        ASSERT_EQ(write(fifo, large.data(), 1000), 1000);
        // SIGTERM once the destination is made: at its opening or in the wait, it is a break.
        const std::string script =
            "\"$0\" f e & run=$!; until [ -e e ]; do sleep 0.01; done; kill -TERM $run; wait $run";
        Outcome broken = run_program({"timeout", "-k", "5", scaled_seconds(60), "sh", "-c", script, binary},
            {.directory = dir.path()});
        close(fifo);
        EXPECT_EQ(broken.output, progress_output("F", "E") + "*Break*");
        EXPECT_EQ(mode_of(dir / "e"), 0600);
    }
    // A directory that gives new files its own group: that group is to the font only some of
    // its others, and gets no more than they had.
    for (auto [source, destination] : {std::pair{0640, 0600}, std::pair{0664, 0644}}) {
        TempDir dir;
        dir.write("s", font, source);
        dir.make_directory("g", 02777);
        ASSERT_EQ(chown((dir / "g").c_str(), static_cast<uid_t>(-1), 65534), 0);
        ASSERT_EQ(chmod((dir / "g").c_str(), 02777), 0);
        run_charweld({"s", "g/d"}, {.directory = dir.path(), .in_child = [] { umask(0); }});
        EXPECT_EQ(mode_of(dir / "g/d"), destination) << source;
    }
}

// A default access list of the directory would let others in that the source kept out: getfacl
// shows the new file with no entry beyond its permission bits. A build without the attribute
// calls cannot take it away.
#if CHARWELD_HAVE_XATTR
TEST(Openings, ANewDestinationInheritsNoAccessList)
{
    TempDir dir;
    dir.write("s", font, 0640);
    dir.make_directory("shared");
    Outcome set = run_program({"setfacl", "-d", "-m", "u:65534:rwx,g:65534:rwx", dir / "shared"}, {});
    ASSERT_EQ(set.status, 0) << "needs setfacl (Debian: apt-get install acl)";
    Outcome run = run_charweld({"s", "shared/d"}, {.directory = dir.path()});
    EXPECT_EQ(run.output, progress_output("S", "SHARED/D"));
    Outcome shown = run_program({"getfacl", "-p", "-n", "--omit-header", dir / "shared/d"}, {});
    EXPECT_EQ(shown.output, "user::rw-\ngroup::r--\nother::---\n\n");
}
#endif

// A source whose access list keeps its own group out (its mode shows the list's mask, g::r--)
// and lets one user in: a new destination gets that list, and a group that is not the
// source's gets no right of the source's group either. A member of the group the directory
// gives new files reads nothing; the user the list names reads it. (A build without the
// attribute calls cannot see the list.)
#if CHARWELD_HAVE_XATTR
TEST(Openings, ANewDestinationOfASourceWithAnAccessListIsNeverWider)
{
    CHARWELD_NEEDS_ROOT("give the source a group and read the copy as users of its own (65531 to 65534)");
    struct Case {
        const char* what;
        gid_t directory_group;
    };
    const Case cases[] = {{"the source's group", 65533}, {"another group", 65534}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        dir.write("s", font, 0640);
        ASSERT_EQ(chown((dir / "s").c_str(), 0, 65533), 0);
        Outcome set = run_program({"setfacl", "-m", "g::---,u:65534:r--,m::r--", dir / "s"}, {});
        ASSERT_EQ(set.status, 0) << "needs setfacl (Debian: apt-get install acl)";
        dir.make_directory("g", 02777);
        ASSERT_EQ(chown((dir / "g").c_str(), static_cast<uid_t>(-1), c.directory_group), 0);
        ASSERT_EQ(chmod((dir / "g").c_str(), 02777), 0);
        Outcome run = run_charweld({"s", "g/d"}, {.directory = dir.path(), .in_child = [] { umask(022); }});
        EXPECT_EQ(run.output, progress_output("S", "G/D"));
        EXPECT_TRUE(dir.read("g/d") == mended(font));
        auto reads = [&](int user, int group) {
            return run_program({"sh", "-c", "exec cat -- \"$0\" >/dev/null 2>&1", dir / "g/d"},
                       {.user = user, .group = group})
                       .status == 0;
        };
        EXPECT_FALSE(reads(65532, static_cast<int>(c.directory_group))) << "the directory's group reads it";
        EXPECT_FALSE(reads(65531, 65531)) << "others read it";
        EXPECT_TRUE(reads(65534, 65530)) << "the user the list names cannot read it";
        Outcome shown = run_program({"getfacl", "-p", "-n", "--omit-header", dir / "g/d"}, {});
        EXPECT_EQ(shown.output, "user::rw-\nuser:65534:r--\ngroup::---\nmask::r--\nother::---\n\n");
    }
}
#endif

#if CHARWELD_HAVE_XATTR
// A new destination on a file system that holds no access list gets, of its source's list, the
// rights its owning group has, not those of the list's mask, which stand for the users the list
// names: here none.
TEST(Openings, ANewDestinationThatCannotHoldTheSourcesAccessListGetsItsGroupsRightsOnly)
{
    InProcess mend(5000);
    ASSERT_EQ(chmod(mend.source_path.c_str(), 0640), 0);
    ASSERT_EQ(run_program({"setfacl", "-m", "g::---,u:65534:r--,m::r--", mend.source_path}, {}).status, 0)
        << "needs setfacl (Debian: apt-get install acl)";
    mend.run({{.call = Call::set_attribute, .on = "/d", .error = ENOTSUP}});
    EXPECT_EQ(mend.system.output, mend.progress());
    EXPECT_TRUE(mend.destination() == mended(mend.source));
    struct stat status { };
    ASSERT_EQ(stat((mend.dir / "d").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600U) << std::oct << (status.st_mode & 07777);
    EXPECT_EQ(getxattr((mend.dir / "d").c_str(), "system.posix_acl_access", nullptr, 0), -1);
}
#endif

// ---- on mounts of the test's own ----

class OpeningsOnATmpfs : public OwnTmpfs { };

TEST_F(OpeningsOnATmpfs, ADestinationOnAReadOnlyMountIsRefused)
{
    mount_tmpfs("size=1m");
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

TEST_F(OpeningsOnATmpfs, ASourceOnAReadOnlyMountIsMended)
{
    mount_tmpfs("size=1m");
    dir_.write("m/s", source_bytes);
    make_read_only();
    Outcome run = run_charweld({"m/s", "d"}, {.directory = dir_.path()});
    EXPECT_EQ(run.output, progress_output("M/S", "D"));
    EXPECT_TRUE(dir_.read("d") == mended(source_bytes));
}

TEST_F(OpeningsOnATmpfs, NoFreeEntryForANewFileIsTooManyFiles)
{
    mount_tmpfs("size=1m,nr_inodes=2");
    dir_.write("m/filler", "");
    dir_.write("s", source_bytes);
    Outcome run = run_charweld({"s", "m/d"}, {.directory = dir_.path()});
    EXPECT_EQ(run.output, progress_output("S", "M/D") + report("Too many files", "0110"));
}

class OpeningsOnMounts : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(private_mounts(), ""); }
    void TearDown() override
    {
        for (auto mounted = mounts_.rbegin(); mounted != mounts_.rend(); ++mounted)
            umount2(mounted->c_str(), MNT_DETACH);
    }
    void mounted(const std::string& target) { mounts_.push_back(target); }

    TempDir dir_;
    std::vector<std::string> mounts_;
};

// Opened for writing, an overlay copies the whole font up into its upper layer: a small one is
// then full before anything is mended, a larger one holds a copy of the font for nothing.
TEST_F(OpeningsOnMounts, ASourceOnAnOverlaysLowerLayerIsNotCopiedUp)
{
    const std::string source = pattern(300000, 12);
    for (std::string room : {"64k", "4m"}) {
        SCOPED_TRACE("an upper layer of " + room);
        dir_.make_directory(room);
        auto at = [&](const std::string& name) { return dir_ / room + "/" + name; };
        for (const char* name : {"lower", "upper", "merged"})
            dir_.make_directory(room + "/" + name);
        dir_.write(room + "/lower/font.fnt", source);
        ASSERT_EQ(mount("tmpfs", at("upper").c_str(), "tmpfs", 0, ("size=" + room).c_str()), 0)
            << std::strerror(errno);
        mounted(at("upper"));
        dir_.make_directory(room + "/upper/layer");
        dir_.make_directory(room + "/upper/work");
        std::string layers =
            "lowerdir=" + at("lower") + ",upperdir=" + at("upper/layer") + ",workdir=" + at("upper/work");
        ASSERT_EQ(mount("overlay", at("merged").c_str(), "overlay", 0, layers.c_str()), 0)
            << std::strerror(errno);
        mounted(at("merged"));

        Outcome run = run_charweld({"merged/font.fnt", "out.fnt"}, {.directory = dir_ / room});
        EXPECT_EQ(run.output, progress_output("MERGED/FONT.FNT", "OUT.FNT"));
        EXPECT_TRUE(read_file(at("out.fnt")) == mended(source));
        EXPECT_TRUE(std::filesystem::is_empty(at("upper/layer"))) << "the font was copied up";
    }
}

// A build without the test of the file system takes FUSE's file numbers as the files' own.
#if CHARWELD_HAVE_TMPFS_TEST
// unionfs-fuse gives each name of a file a number of its own: a hard link of the source there
// is still the source, told by its size and times.
TEST_F(OpeningsOnMounts, AHardLinkOnAFileSystemThatNumbersEachNameIsTheSource)
{
    CHARWELD_NEEDS_ROOT("mount a FUSE file system (unionfs-fuse, through /dev/fuse)");
    dir_.make_directory("branch");
    dir_.make_directory("m");
    const std::string source = pattern(300000, 13), other = pattern(300000, 14);
    dir_.write("branch/h.fnt", source);
    ASSERT_EQ(link((dir_ / "branch/h.fnt").c_str(), (dir_ / "branch/h2.fnt").c_str()), 0);
    // Another file of the same size, older, is another file.
    dir_.write("branch/o.fnt", other);
    const struct timespec old_times[2] = {{1577836800, 0}, {1577836800, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir_ / "branch/o.fnt").c_str(), old_times, 0), 0);
    FuseMount fuse({"unionfs-fuse", "-f", dir_ / "branch=RW", dir_ / "m"}, dir_ / "m");
    ASSERT_TRUE(fuse.mounted()) << "needs unionfs-fuse and /dev/fuse (Debian: apt-get install unionfs-fuse)";
    struct stat one {
    }, two{};
    ASSERT_EQ(stat((dir_ / "m/h.fnt").c_str(), &one), 0);
    ASSERT_EQ(stat((dir_ / "m/h2.fnt").c_str(), &two), 0);
    ASSERT_NE(one.st_ino, two.st_ino) << "this unionfs-fuse gives both names one number: nothing to show";

    Outcome linked = run_charweld({"m/h.fnt", "m/h2.fnt"}, {.directory = dir_.path()});
    EXPECT_EQ(linked.output, progress_output("M/H.FNT", "M/H2.FNT") + report("File already open", "0110"));
    EXPECT_EQ(dir_.read("branch/h.fnt"), source);
    Outcome apart = run_charweld({"m/o.fnt", "m/h2.fnt"}, {.directory = dir_.path()});
    EXPECT_EQ(apart.output, progress_output("M/O.FNT", "M/H2.FNT"));
    EXPECT_TRUE(dir_.read("branch/h.fnt") == mended(other));
}
#endif

}  // namespace
}  // namespace charweld::test
