// Mending a file onto itself, through TEMP.#$% in the current directory, on real files.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "harness.h"
#include "os/posix/features.h"

namespace charweld::test {
namespace {

const std::string font = pattern(20000, 21);

// In the child, before the run: `free` descriptors left beside those the run will have open.
void limit_descriptors(rlim_t free)
{
    rlim_t limit = 0;
    for (int fd = 0; free > 0; ++fd, limit = static_cast<rlim_t>(fd))
        if (int flags = fcntl(fd, F_GETFD); flags < 0 || (flags & FD_CLOEXEC) != 0)
            --free;
    struct rlimit descriptors = {limit, limit};
    setrlimit(RLIMIT_NOFILE, &descriptors);
}

TEST(SameName, SameNameMends)
{
    const std::string large = pattern(1 << 20, 4);
    const Row rows[] = {
        {.title = "the same name twice mends the file under its own name",
            .before = {{"f.fnt", font}},
            .args = {"f.fnt", "f.fnt"},
            .output = progress_output("F.FNT", "F.FNT"),
            .after = {{"f.fnt", mended(font)}, {temporary, must_not_exist}}},
        {.title = "a leftover temporary file is left alone by a mend between two names",
            .before = {{"f.fnt", font}, {temporary, std::string(300000, 'L')}},
            .args = {"f.fnt", "g.fnt"},
            .output = progress_output("F.FNT", "G.FNT"),
            .after = {{temporary, std::string(300000, 'L')}, {"g.fnt", mended(font)}}},
        {.title = "a leftover temporary file that holds bytes may be a font's only copy: refused, kept",
            .before = {{"f.fnt", font}, {temporary, std::string(300000, 'L')}},
            .args = {"f.fnt", "f.fnt"},
            .output = progress_output("F.FNT", "F.FNT") + report("Path/File access error", "0110"),
            .after = {{"f.fnt", font}, {temporary, std::string(300000, 'L')}}},
        // Another run makes its temporary file before it writes: an empty one is in use.
        {.title = "an empty temporary file may be another run's that has just made it: refused, kept",
            .before = {{"f.fnt", font}, {temporary, ""}},
            .args = {"f.fnt", "f.fnt"},
            .output = progress_output("F.FNT", "F.FNT") + report("Permission denied", "0110"),
            .after = {{"f.fnt", font}, {temporary, ""}}},
        {.title = "a missing file is not found: nothing is created",
            .args = {"new.fnt", "new.fnt"},
            .output = progress_output("NEW.FNT", "NEW.FNT") + report("File not found", "0100"),
            .after = {{"new.fnt", must_not_exist}, {temporary, must_not_exist}}},
        {.title = "both names the temporary file: it is already open",
            .before = {{temporary, font}},
            .args = {temporary, temporary},
            .output = progress_output(temporary, temporary) + report("File already open", "0110"),
            .after = {{temporary, font}}},
        {.title = "a second argument with a directory gets the file moved there",
            .before = {{"fonts/"}, {"fonts/a.fnt", font}},
            .args = {"fonts/a.fnt", "fonts/a.fnt"},
            .output = progress_output("FONTS/A.FNT", "FONTS/A.FNT"),
            .after = {{"fonts/a.fnt", mended(font)}, {temporary, must_not_exist},
                {"fonts/" + temporary, must_not_exist}}},
        // The mend cannot reach the font's directory, so the font is not deleted; it keeps its
        // content, and the mend goes.
        {.title = "a font in a directory the run may not write stays, and its mend goes",
            .before = {{"locked/", "", 0555}, {"locked/a.fnt", font}},
            .args = {"locked/a.fnt", "locked/a.fnt"},
            .output = progress_output("LOCKED/A.FNT", "LOCKED/A.FNT") + cannot_delete_line("LOCKED/A.FNT") +
                cannot_rename_line("LOCKED/A.FNT"),
            .after = {{"locked/a.fnt", font}, {temporary, must_not_exist}},
            .options = {.unprivileged = true}},
        // On this case-sensitive file system font.fnt is read and the mend goes to FONT.FNT.
        {.title = "names differing in case are one name, and files are reached as typed",
            .before = {{"font.fnt", font}},
            .args = {"font.fnt", "FONT.FNT"},
            .output = progress_output("FONT.FNT", "FONT.FNT") + cannot_delete_line("FONT.FNT"),
            .after = {{"font.fnt", font}, {"FONT.FNT", mended(font)}, {temporary, must_not_exist}}},
        // Two files whose names differ only in case: the one read is not the one named second.
        {.title = "case twins: the second name is another file, which is not deleted",
            .before = {{"font.fnt", font}, {"FONT.FNT", "the other font"}},
            .args = {"font.fnt", "FONT.FNT"},
            .output = progress_output("FONT.FNT", "FONT.FNT") + cannot_delete_line("FONT.FNT") +
                cannot_rename_line("FONT.FNT"),
            .after = {{"font.fnt", font}, {"FONT.FNT", "the other font"}, {temporary, must_not_exist}}},
        {.title = "a failure during the copy deletes and renames nothing, and its part of the mend goes",
            .before = {{"f", large}},
            .args = {"f", "f"},
            .output = progress_output("F", "F") + report("Disk full", "0150"),
            .after = {{"f", large}, {temporary, must_not_exist}},
            .options = {.file_size_limit = 200000}},
    };
    for (const Row& row : rows)
        check_row(row);
}

// Refused at its opening for want of a descriptor, once the temporary file was made or before:
// none is left. (Not under an emulator, whose own start needs descriptors of the same limit.)
TEST(SameName, NoDescriptorAtTheOpeningLeavesNoTemporaryFile)
{
    const Row rows[] = {
        // The font takes one descriptor, its hold a second, the temporary file a third.
        {.title = "no descriptor for the temporary file",
            .before = {{"f.fnt", font}},
            .args = {"f.fnt", "f.fnt"},
            .output = progress_output("F.FNT", "F.FNT") + report("Too many files", "0110"),
            .after = {{"f.fnt", font}, {temporary, must_not_exist}},
            .options = {.in_child = [] { limit_descriptors(2); }}},
        {.title = "no descriptor to write the temporary file just made",
            .before = {{"f.fnt", font}},
            .args = {"f.fnt", "f.fnt"},
            .output = progress_output("F.FNT", "F.FNT") + report("Too many files", "0110"),
            .after = {{"f.fnt", font}, {temporary, must_not_exist}},
            .options = {.in_child = [] { limit_descriptors(3); }}},
    };
    for (const Row& row : rows)
        check_row(row);
}

// ---- the temporary file is never another file ----

TEST(SameName, ATemporaryNameThatIsNotAPlainFileIsRefused)
{
    struct Plant {
        const char* what;
        std::function<void(const TempDir&)> make;
    };
    const Plant plants[] = {
        {"symbolic link",
            [](const TempDir& dir) { ASSERT_EQ(symlink("victim", (dir / temporary).c_str()), 0); }},
        {"dangling symbolic link",
            [](const TempDir& dir) { ASSERT_EQ(symlink("nowhere", (dir / temporary).c_str()), 0); }},
        {"hard link",
            [](const TempDir& dir) {
                ASSERT_EQ(link((dir / "victim").c_str(), (dir / temporary).c_str()), 0);
            }},
        {"directory", [](const TempDir& dir) { dir.make_directory(temporary); }},
        {"fifo", [](const TempDir& dir) { ASSERT_EQ(mkfifo((dir / temporary).c_str(), 0666), 0); }},
    };
    for (const auto& plant : plants)
        check_row({.title = plant.what,
            .before = {{"f", font}, {"victim", "keep me"}},
            .args = {"f", "f"},
            .output = progress_output("F", "F") + report("Path/File access error", "0110"),
            .after = {{"victim", "keep me"}, {"f", font}, {"nowhere", must_not_exist}},
            .setup = plant.make});
}

TEST(SameName, ATemporaryFileLockedByAnotherRunIsLeftToIt)
{
    int held = -1;
    check_row({.title = "the lock is held by another open file",
        .before = {{"f", font}, {temporary, "the other run's copy"}},
        .args = {"f", "f"},
        .output = progress_output("F", "F") + report("Permission denied", "0110"),
        .after = {{temporary, "the other run's copy"}, {"f", font}},
        .setup = [&](const TempDir& dir) {
            held = open((dir / temporary).c_str(), O_RDONLY);
            ASSERT_EQ(flock(held, LOCK_EX), 0);
        }});
    close(held);
}

TEST(SameName, ParallelRunsInOneDirectoryNeverCross)
{
    TempDir dir;
    constexpr std::size_t fonts = 8;
    auto name = [](std::size_t i) { return "font" + std::to_string(i) + ".fnt"; };
    auto content = [](std::size_t i) { return pattern(300000 + i * 1000, 100 + static_cast<unsigned>(i)); };
    for (int round = 0; round < 5; ++round) {
        for (std::size_t i = 0; i < fonts; ++i)
            dir.write(name(i), content(i));
        std::vector<Outcome> outcomes(fonts);
        std::vector<std::thread> runs;
        for (std::size_t i = 0; i < fonts; ++i)
            runs.emplace_back([&, i] {
                outcomes[i] = run_charweld({name(i), name(i)}, {.directory = dir.path()});
            });
        for (auto& run : runs)
            run.join();
        for (std::size_t i = 0; i < fonts; ++i) {
            std::string shown = "FONT" + std::to_string(i) + ".FNT";
            auto now = dir.read(name(i)).value_or("<missing>");
            // A run that finds another's temporary file, in use or gone the instant it looks, is
            // refused and touches its font.
            if (outcomes[i].output == progress_output(shown, shown)) {
                EXPECT_TRUE(now == mended(content(i))) << "round " << round << ", font " << i;
            } else {
                EXPECT_EQ(
                    outcomes[i].output, progress_output(shown, shown) + report("Permission denied", "0110"))
                    << "round " << round << ", font " << i;
                EXPECT_TRUE(now == content(i)) << "round " << round << ", font " << i;
            }
        }
    }
}

// ---- nothing is deleted before the mend has reached the font's directory ----

// A batch of fonts on a mount that the temporary file cannot be renamed to: each font stays,
// each mend goes, and the next font of the batch is tried the same way.
TEST(SameName, FontsTheMendCannotReachAreNotDeleted)
{
    CHARWELD_NEEDS_ROOT("mount file systems of its own (a btrfs on a loop device among them)");
    ASSERT_EQ(private_mounts(), "");
    struct Mount {
        const char* what;
        std::function<int(const TempDir&)> make;  // mounts on m
        std::string here = "";                    // the current directory, in the row's
        std::string fonts = "m";                  // the fonts' directory, from the current one
    };
    const Mount mounts[] = {
        {"a tmpfs",
            [](const TempDir& dir) { return mount("tmpfs", (dir / "m").c_str(), "tmpfs", 0, "size=1m"); }},
        // The same file system and device number: only the mount tells them apart.
        {"a bind mount",
            [](const TempDir& dir) {
                dir.make_directory("elsewhere");
                return mount((dir / "elsewhere").c_str(), (dir / "m").c_str(), nullptr, MS_BIND, nullptr);
            }},
        // The same mount: the subvolume has a device number of its own.
        {"a btrfs subvolume",
            [](const TempDir& dir) {
                std::string image = dir / "btrfs.img";
                return run_program({"sh", "-c",
                                       "truncate -s 120M '" + image + "' && mkfs.btrfs -q '" + image +
                                           "' >/dev/null 2>&1 && mount -o loop '" + image +
                                           "' m && btrfs -q subvolume create m/sub"},
                    {.directory = dir.path()})
                    .status;
            },
            "m", "sub"},
    };
    const std::string fonts[] = {pattern(5000, 31), pattern(6000, 32)};
    for (const Mount& each : mounts) {
        SCOPED_TRACE(each.what);
        TempDir dir;
        dir.make_directory("m");
        ASSERT_EQ(each.make(dir), 0) << "cannot make " << each.what
                                     << " (btrfs: apt-get install btrfs-progs)";
        std::string here = each.here.empty() ? dir.path() : dir / each.here;
        std::string in_here = each.here.empty() ? "" : each.here + "/";  // from the row's directory
        for (std::size_t i = 0; i < std::size(fonts); ++i) {
            std::string name = each.fonts + (i == 0 ? "/a.fnt" : "/b.fnt");
            dir.write(in_here + name, fonts[i]);
            Outcome run = run_charweld({name, name}, {.directory = here});
            std::string shown = upper_case(name);
            EXPECT_EQ(run.output,
                progress_output(shown, shown) + cannot_delete_line(shown) + cannot_rename_line(shown));
            EXPECT_EQ(dir.read(in_here + name), fonts[i]);
            EXPECT_FALSE(dir.read(in_here + temporary));
            EXPECT_FALSE(dir.read(in_here + each.fonts + "/" + temporary));
        }
        umount2((dir / "m").c_str(), MNT_DETACH);
    }
}

// An overlay whose lower layer is another file system (a live system's squashfs under a tmpfs):
// its directories and the files made in it tell different devices, yet a rename within it
// works, and the mend is made.
TEST(SameName, AnOverlayOverSquashfsMends)
{
    CHARWELD_NEEDS_ROOT("mount a squashfs from a loop device");
    ASSERT_EQ(private_mounts(), "");
    TempDir dir;
    for (const char* place : {"lower", "lower/sub", "squash", "upper", "merged"})
        dir.make_directory(place);
    const std::string a = pattern(7000, 41), b = pattern(8000, 42);
    dir.write("lower/a.fnt", a);
    dir.write("lower/sub/b.fnt", b);
    Outcome squashed =
        run_program({"mksquashfs", dir / "lower", dir / "lower.sqfs", "-quiet", "-noappend"}, {});
    ASSERT_EQ(squashed.status, 0) << "cannot make a squashfs (Debian: apt-get install squashfs-tools)";
    LoopMount lower(dir / "lower.sqfs", dir / "squash", "squashfs", MS_RDONLY, "");
    ASSERT_EQ(lower.failure(), "");
    ASSERT_EQ(mount("tmpfs", (dir / "upper").c_str(), "tmpfs", 0, "size=4m"), 0);
    for (const char* place : {"upper/data", "upper/work"})
        dir.make_directory(place);
    std::string layers =
        "lowerdir=" + dir / "squash" + ",upperdir=" + dir / "upper/data" + ",workdir=" + dir / "upper/work";
    ASSERT_EQ(mount("overlay", (dir / "merged").c_str(), "overlay", 0, layers.c_str()), 0)
        << std::strerror(errno);
    // The font in the current directory, one below it, and the first again: no run leaves a
    // temporary file that refuses the next.
    const std::pair<std::string, const std::string*> runs[] = {{"a.fnt", &a}, {"sub/b.fnt", &b}};
    for (const auto& [name, content] : runs) {
        Outcome run = run_charweld({name, name}, {.directory = dir / "merged"});
        EXPECT_EQ(run.output, progress_output(upper_case(name), upper_case(name))) << name;
        EXPECT_TRUE(dir.read("merged/" + name) == mended(*content)) << name;
    }
    Outcome again = run_charweld({"a.fnt", "a.fnt"}, {.directory = dir / "merged"});
    EXPECT_EQ(again.output, progress_output("A.FNT", "A.FNT"));
    EXPECT_TRUE(dir.read("merged/a.fnt") == mended(mended(a)));
    EXPECT_FALSE(dir.read("merged/" + temporary));
    EXPECT_FALSE(dir.read("merged/sub/" + temporary));
    umount2((dir / "merged").c_str(), MNT_DETACH);
    umount2((dir / "upper").c_str(), MNT_DETACH);
}

// The current directory takes new files but gives none away (append-only), or takes none: the
// font stays. A mend that cannot leave an append-only directory cannot be removed there either,
// and the run says so. Where the rename that never replaces is a link and an unlink, the link
// takes the mend into the font's directory and the font is mended; the old name stays, told.
TEST(SameName, AnAppendOnlyOrUnwritableCurrentDirectoryCostsNoFont)
{
    CHARWELD_NEEDS_ROOT("mount an ext4 of its own from a loop device and give fonts to another user (chown)");
    ASSERT_EQ(private_mounts(), "");
    TempDir dir;
    dir.make_directory("disk");
    FreshFileSystem disk(dir.path(), dir / "disk", 32 << 20);
    ASSERT_EQ(disk.failure(), "");
    for (const char* place : {"disk/work", "disk/fonts", "disk/closed"})
        dir.make_directory(place);
    dir.write("disk/fonts/a.fnt", font);
    ASSERT_EQ(run_program({"chattr", "+a", dir / "disk/work"}, {}).status, 0) << "needs chattr (e2fsprogs)";
    Outcome appending = run_charweld({"../fonts/a.fnt", "../fonts/a.fnt"}, {.directory = dir / "disk/work"});
    std::string shown = "../FONTS/A.FNT";
    EXPECT_EQ(appending.output,
        progress_output(shown, shown) +
            (CHARWELD_HAVE_RENAMEAT2 ? cannot_delete_line(shown) + cannot_rename_line(shown) : "") +
            cannot_delete_line(temporary));
    EXPECT_TRUE(dir.read("disk/fonts/a.fnt") == (CHARWELD_HAVE_RENAMEAT2 ? font : mended(font)));
    dir.write("disk/fonts/a.fnt", font);
    EXPECT_TRUE(dir.read("disk/work/" + temporary) == mended(font));
    EXPECT_FALSE(dir.read("disk/fonts/" + temporary));
    ASSERT_EQ(run_program({"chattr", "-a", dir / "disk/work"}, {}).status, 0);

    // A plain user in a directory it may not write, with and without an empty temporary file.
    ASSERT_EQ(chown((dir / "disk/fonts").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown((dir / "disk/fonts/a.fnt").c_str(), 65534, 65534), 0);
    for (bool leftover : {false, true}) {
        SCOPED_TRACE(leftover ? "an empty temporary file there" : "no temporary file there");
        if (leftover)
            dir.write("disk/closed/" + temporary, "");
        ASSERT_EQ(chmod((dir / "disk/closed").c_str(), 0555), 0);
        Outcome closed = run_charweld(
            {"../fonts/a.fnt", "../fonts/a.fnt"}, {.directory = dir / "disk/closed", .unprivileged = true});
        EXPECT_EQ(closed.output,
            progress_output(shown, shown) +
                report(leftover ? "Permission denied" : "Path/File access error", "0110"));
        EXPECT_EQ(dir.read("disk/fonts/a.fnt"), font);
        EXPECT_EQ(
            dir.read("disk/closed/" + temporary), leftover ? std::optional<std::string>("") : std::nullopt);
        ASSERT_EQ(chmod((dir / "disk/closed").c_str(), 0755), 0);
    }
}

// ---- a leftover is never cut, a failed run leaves none ----

TEST(SameName, AfterAFailedCopyTheNextRunMends)
{
    TempDir dir;
    const std::string large = pattern(1 << 20, 33);
    dir.write("f", large);
    Outcome failed = run_charweld({"f", "f"}, {.directory = dir.path(), .file_size_limit = 200000});
    EXPECT_EQ(failed.output, progress_output("F", "F") + report("Disk full", "0150"));
    Outcome next = run_charweld({"f", "f"}, {.directory = dir.path()});
    EXPECT_EQ(next.output, progress_output("F", "F"));
    EXPECT_TRUE(dir.read("f") == mended(large));
    EXPECT_FALSE(dir.read(temporary));
}

// strace stands in for a file system that has neither the exchange of two names nor the rename
// that never replaces (as mergerfs, or a build without renameat2), and for a kill at the worst
// moment there: the font deleted, its mend not yet renamed (by a link). From another directory
// the first link took the mend into the font's, and the second is the one killed.
TEST(SameName, KilledBetweenTheDeleteAndTheRenameTheMendSurvivesTheNextRun)
{
    ASSERT_EQ(run_program({"strace", "-V"}, {}).status, 0) << "needs strace (Debian: apt-get install strace)";
    for (const std::string fonts : {"", "fonts/"}) {
        SCOPED_TRACE(fonts.empty() ? "the font in the current directory" : "the font below it");
        TempDir dir;
        if (!fonts.empty())
            dir.make_directory("fonts");
        dir.write(fonts + "f", font);
        dir.write(fonts + "g", font);
        std::string when = fonts.empty() ? "1" : "2";
        run_program(
            {"timeout", "-k", "5", scaled_seconds(60), "strace", "-o", "/dev/null", "-e",
                "inject=renameat2:error=EINVAL", "-e",
                "inject=link,linkat,rename:signal=SIGKILL:when=" + when, binary, fonts + "f", fonts + "f"},
            {.directory = dir.path()});
        ASSERT_FALSE(dir.read(fonts + "f")) << "the run was not killed between its delete and its rename";
        ASSERT_TRUE(dir.read(fonts + temporary) == mended(font));
        // The next run in the same directory, for another font, finds the name taken.
        Outcome next = run_charweld({fonts + "g", fonts + "g"}, {.directory = dir.path()});
        std::string shown = upper_case(fonts + "g");
        EXPECT_EQ(next.output,
            progress_output(shown, shown) +
                (fonts.empty() ? report("Path/File access error", "0110")
                               : cannot_delete_line(shown) + cannot_rename_line(shown)));
        EXPECT_TRUE(dir.read(fonts + temporary) == mended(font)) << "the only copy of the font was cut";
        EXPECT_EQ(dir.read(fonts + "g"), font);
    }
}

// ---- only the file that was read is deleted ----

TEST(SameName, AFontReplacedDuringTheRunIsNotDeleted)
{
    ASSERT_EQ(run_program({"strace", "-V"}, {}).status, 0) << "needs strace (Debian: apt-get install strace)";
    TempDir dir;
    dir.write("f", font);
    dir.write("new", "the user's new version");
    // The sync waits two seconds: the copy is whole by then, and the font's name is taken over.
    Outcome run;
    std::thread mend([&] {
        run = run_program({"timeout", "-k", "5", scaled_seconds(60), "strace", "-o", "/dev/null", "-e",
                              "inject=fsync:delay_enter=2000000:when=1", binary, "f", "f"},
            {.directory = dir.path()});
    });
    bool whole = false;
    for (int i = 0; i < 1000 * timeout_factor && !whole; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        whole = dir.read(temporary).value_or("").size() == mended(font).size();
    }
    ASSERT_EQ(std::rename((dir / "new").c_str(), (dir / "f").c_str()), 0);
    mend.join();
    ASSERT_TRUE(whole) << "the copy did not finish in time";
    EXPECT_EQ(run.output, progress_output("F", "F") + cannot_delete_line("F") + cannot_rename_line("F"));
    EXPECT_EQ(dir.read("f"), "the user's new version");
    EXPECT_FALSE(dir.read(temporary)) << "the mend of the old font stays beside the new one";
}

// ---- a link is kept, and the file it designates mended ----

TEST(SameName, ASymbolicLinkStaysAndItsTargetIsMended)
{
    TempDir dir;
    dir.make_directory("fonts");
    dir.write("fonts/real.fnt", font);
    ASSERT_EQ(symlink("fonts/real.fnt", (dir / "link.fnt").c_str()), 0);
    Outcome run = run_charweld({"link.fnt", "link.fnt"}, {.directory = dir.path()});
    EXPECT_EQ(run.output, progress_output("LINK.FNT", "LINK.FNT"));
    struct stat link_status { };
    ASSERT_EQ(lstat((dir / "link.fnt").c_str(), &link_status), 0);
    EXPECT_TRUE(S_ISLNK(link_status.st_mode)) << "the link was replaced by a file";
    EXPECT_TRUE(dir.read("fonts/real.fnt") == mended(font));
    EXPECT_FALSE(dir.read(temporary));
}

// ---- access: what the font allowed, and no more ----

// A build without the attribute calls copies none.
#if CHARWELD_HAVE_XATTR
TEST(SameName, TheFontsAccessListAndAttributesGoWithIt)
{
    auto listing = [](const TempDir& dir, const std::string& name) {
        Outcome shown = run_program({"sh", "-c", "getfacl -n -- " + name + " && getfattr -d -m - -- " + name},
            {.directory = dir.path()});
        EXPECT_EQ(shown.status, 0) << "needs getfacl and getfattr (Debian: apt-get install acl attr)";
        return shown.output;
    };
    struct Case {
        const char* what;
        std::string prepare;  // run in the directory, the font in fonts/f.fnt
    };
    const Case cases[] = {
        {"an access list and an attribute",
            "chmod 0640 fonts/f.fnt && setfacl -m u:65534:rw,g:65534:r fonts/f.fnt && "
            "setfattr -n user.note -v kept fonts/f.fnt"},
        // The temporary file takes the current directory's default list; the font has none.
        {"no access list, where the temporary file would inherit one", "setfacl -d -m u:65534:rwx ."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        dir.make_directory("fonts");
        dir.write("fonts/f.fnt", font);
        ASSERT_EQ(run_program({"sh", "-c", c.prepare}, {.directory = dir.path()}).status, 0) << c.prepare;
        std::string before = listing(dir, "fonts/f.fnt");
        Outcome run = run_charweld({"fonts/f.fnt", "fonts/f.fnt"}, {.directory = dir.path()});
        EXPECT_EQ(run.output, progress_output("FONTS/F.FNT", "FONTS/F.FNT"));
        EXPECT_TRUE(dir.read("fonts/f.fnt") == mended(font));
        EXPECT_EQ(listing(dir, "fonts/f.fnt"), before);
    }
}
#endif

// A user who may not give the mend the font's group (its owner, not a member of the group):
// the mend would not allow what the font allows, and the font stays as it was.
TEST(SameName, WhereTheGroupCannotBeGivenTheFontStays)
{
    CHARWELD_NEEDS_ROOT("give a font to another owner and group (chown)");
    TempDir dir;
    ASSERT_EQ(chown(dir.path().c_str(), 65534, 65534), 0);
    dir.write("f.fnt", font, 0640);
    ASSERT_EQ(chown((dir / "f.fnt").c_str(), 65534, 0), 0);
    Outcome run = run_charweld({"f.fnt", "f.fnt"}, {.directory = dir.path(), .unprivileged = true});
    EXPECT_EQ(run.output,
        progress_output("F.FNT", "F.FNT") + cannot_delete_line("F.FNT") + cannot_rename_line("F.FNT"));
    EXPECT_EQ(dir.read("f.fnt"), font);
    struct stat status { };
    ASSERT_EQ(stat((dir / "f.fnt").c_str(), &status), 0);
    EXPECT_EQ(status.st_gid, 0U);
    EXPECT_EQ(status.st_mode & 07777, 0640U) << std::oct << (status.st_mode & 07777);
    EXPECT_FALSE(dir.read(temporary));
}

// ---- a same-name mend is for a regular file ----

TEST(SameName, ASpecialFileIsRefusedBeforeAnythingIsWritten)
{
    struct Special {
        const char* what;
        std::string name;
        std::function<void(const TempDir&)> make;
    };
    const Special specials[] = {
        {"a FIFO", "fifo", [](const TempDir& dir) { ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0666), 0); }},
        {"a socket", "sock",
            [](const TempDir& dir) {
                int listening = socket(AF_UNIX, SOCK_STREAM, 0);
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                std::snprintf(address.sun_path, sizeof address.sun_path, "%s", (dir / "sock").c_str());
                ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
                close(listening);
            }},
        {"a device", "/dev/null", nullptr},
    };
    for (const Special& special : specials) {
        SCOPED_TRACE(special.what);
        TempDir dir;
        if (special.make)
            special.make(dir);
        struct stat before { };
        std::string path = special.name.starts_with("/") ? special.name : dir / special.name;
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        Outcome run = run_charweld({special.name, special.name}, {.directory = dir.path()});
        std::string shown = upper_case(special.name);
        EXPECT_EQ(run.output, progress_output(shown, shown) + report("Path/File access error", "0100"));
        struct stat after { };
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode) << "the special file was replaced";
        EXPECT_FALSE(dir.read(temporary));
    }
}

// ---- private from the first byte ----

// A same-name run of `name` in `directory` whose copy is slowed by strace, so that it lasts.
std::vector<std::string> slowed_run(const std::string& name)
{
    return {"timeout", "-k", "5", "120", "strace", "-f", "-o", "/dev/null", "-e",
        "inject=splice,copy_file_range,write:delay_exit=5000", binary, name, name};
}

// A 200 MB font whose tail reads as zeros: its prologue is what the mend rewrites.
void write_large_font(const TempDir& dir, const std::string& name, int mode)
{
    dir.write(name, font.substr(0, 220), mode);
    ASSERT_EQ(truncate((dir / name).c_str(), 200 << 20), 0);
}

// A build without the attribute calls cannot take away an access list a file got from its
// directory (under the mode 0600 it grants nothing).
bool has_access_list(const std::string& path)
{
    return CHARWELD_HAVE_XATTR &&
        (getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) >= 0 || errno != ENODATA);
}

// Whether the user 65534 may open the file for reading or for writing.
bool another_user_opens(const std::string& path)
{
    Outcome tried =
        run_program({"sh", "-c", "exec 2>/dev/null; : <\"$0\" || : >>\"$0\"", path}, {.unprivileged = true});
    return tried.status == 0;
}

// Another user polls for the temporary file in a directory open to all whose default access
// list grants that user everything: while the run writes the mend of a private font, that user
// opens nothing, for reading or for writing, and the mend has no access list after.
TEST(SameName, NoOtherUserOpensTheMendWhileItIsMade)
{
    CHARWELD_NEEDS_ROOT("poll for the mend as another user (65534)");
    ASSERT_EQ(run_program({"strace", "-V"}, {}).status, 0) << "needs strace (Debian: apt-get install strace)";
    TempDir dir;
    dir.make_directory("shared", 01777);
    // The font has no access list of its own: it was there before the directory's default one.
    write_large_font(dir, "shared/f.fnt", 0600);
    ASSERT_EQ(run_program({"setfacl", "-d", "-m", "u:65534:rw", dir / "shared"}, {}).status, 0)
        << "needs setfacl (Debian: apt-get install acl)";

    // The other user: every opening that finds the file refused, none granted, until told to
    // stop; the counts come back through a pipe.
    int counts[2];
    ASSERT_EQ(pipe(counts), 0);
    const std::string target = dir / ("shared/" + temporary), stop = dir / "stop";
    pid_t poller = fork();
    if (poller == 0) {
        close(counts[0]);
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(121);
        long found[2] = {0, 0};  // refused, opened
        while (access(stop.c_str(), F_OK) != 0)
            for (int flags : {O_RDONLY, O_WRONLY}) {
                int fd = open(target.c_str(), flags | O_NONBLOCK | O_NOFOLLOW);
                if (fd >= 0) {
                    ++found[1];
                    close(fd);
                } else if (errno == EACCES) {
                    ++found[0];
                }
            }
        _exit(write(counts[1], found, sizeof found) == sizeof found ? 0 : 120);
    }
    close(counts[1]);
    Background run(slowed_run("f.fnt"), dir / "shared");
    EXPECT_TRUE(run.ended_within(std::chrono::seconds(100))) << "the run did not end";
    dir.write("stop", "");
    long found[2] = {-1, -1};
    EXPECT_EQ(read(counts[0], found, sizeof found), static_cast<ssize_t>(sizeof found));
    close(counts[0]);
    waitpid(poller, nullptr, 0);
    EXPECT_GT(found[0], 0) << "the other user never found the temporary file";
    EXPECT_EQ(found[1], 0) << "the other user opened the temporary file";

    struct stat mended_font { };
    ASSERT_EQ(stat((dir / "shared/f.fnt").c_str(), &mended_font), 0);
    EXPECT_EQ(mended_font.st_size, (200 << 20) - 92) << "the font is not mended";
    EXPECT_EQ(mended_font.st_mode & 07777, 0600U);
    EXPECT_FALSE(has_access_list(dir / "shared/f.fnt")) << "the mend kept an access list of its directory";
    EXPECT_FALSE(dir.read("shared/" + temporary));
}

// Killed while it copies, a run leaves a part of the mend that only its user may open, though
// the font is open to all and the directory's default access list would grant more.
TEST(SameName, AKilledRunLeavesAPrivateTemporaryFile)
{
    CHARWELD_NEEDS_ROOT("try to open the part a killed run leaves as another user (65534)");
    ASSERT_EQ(run_program({"strace", "-V"}, {}).status, 0) << "needs strace (Debian: apt-get install strace)";
    TempDir dir;
    write_large_font(dir, "f.fnt", 0644);
    ASSERT_EQ(run_program({"setfacl", "-d", "-m", "u:65534:rw", dir.path()}, {}).status, 0)
        << "needs setfacl (Debian: apt-get install acl)";
    Background run(slowed_run("f.fnt"), dir.path());
    bool copying = false;
    for (int i = 0; i < 4000 && !copying; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        struct stat status { };
        copying = stat((dir / temporary).c_str(), &status) == 0 && status.st_size > 0;
    }
    run.kill_all();
    ASSERT_TRUE(copying) << "the copy never began";
    struct stat left { };
    ASSERT_EQ(stat((dir / temporary).c_str(), &left), 0);
    EXPECT_LT(left.st_size, (200 << 20) - 92) << "the run was not killed during its copy";
    EXPECT_EQ(left.st_mode & 07777, 0600U) << std::oct << (left.st_mode & 07777);
    EXPECT_FALSE(has_access_list(dir / temporary));
    EXPECT_FALSE(another_user_opens(dir / temporary));
    struct stat font_status { };
    ASSERT_EQ(stat((dir / "f.fnt").c_str(), &font_status), 0);
    EXPECT_EQ(font_status.st_size, 200 << 20);
}

// ---- killed at any instant ----

// A kill at any instant leaves the old font or its whole mend under the font's name, never the
// name empty: the mend takes it by an exchange of the two names. (A build without renameat2
// deletes the font and renames the mend: a kill in between leaves the whole mend aside.) A
// temporary file left holds a part of the mend, or after the exchange the old font.
TEST(SameName, KilledAtAnyInstantTheFontsNameIsNeverEmpty)
{
    const std::string large = pattern(32 << 20, 8);
    const std::string good = mended(large);
    for (const std::string fonts : {"", "fonts/"}) {
        SCOPED_TRACE(fonts.empty() ? "the font in the current directory" : "the font below it");
        TempDir dir;
        if (!fonts.empty())
            dir.make_directory("fonts");
        const std::string name = fonts + "f";
        // First, how long a whole run takes here.
        dir.write(name, large);
        auto start = std::chrono::steady_clock::now();
        run_charweld({name, name}, {.directory = dir.path()});
        auto whole = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(dir.read(name) == good);

        constexpr int instants = 30;
        int completed = 0;
        int seen[3] = {};
        for (int k = 0; k < instants; ++k) {
            dir.write(name, large);
            for (const std::string& place : {std::string(), fonts})
                unlink((dir / (place + temporary)).c_str());
            auto delay = whole * k / (instants - 6);
            Child run(charweld_argv({name, name}), {.directory = dir.path()});
            std::this_thread::sleep_for(delay);
            run.kill_all(SIGKILL);
            completed += run.status == 255 ? 1 : 0;

            auto source = dir.read(name);
            auto beside = dir.read(fonts + temporary);
            auto here = dir.read(temporary);
            bool kept = source == large, mended_under_its_name = source == good;
            // Only without an exchange may the name be free, the whole mend aside.
            bool mended_aside = !CHARWELD_HAVE_RENAMEAT2 && !source && beside == good;
            seen[kept ? 0 : mended_under_its_name ? 1 : 2] += 1;
            EXPECT_TRUE(kept || mended_under_its_name || mended_aside)
                << "killed after " << std::chrono::duration_cast<std::chrono::microseconds>(delay).count()
                << " us: " << name << " " << (source ? std::to_string(source->size()) : "missing")
                << " bytes";
            for (const auto& left : {beside, here})
                EXPECT_TRUE(!left || is_prefix(left, good) || left == large)
                    << "a temporary file of " << left->size()
                    << " bytes is neither a part of the mend nor the font";
        }
        EXPECT_LT(completed, instants) << "no run was killed in time";
        std::printf(
            "killed %d runs: %d left the old font, %d the mended one under its name, %d the mend aside\n",
            instants - completed, seen[0], seen[1], seen[2]);
    }
}

// ---- the font's name is never another user's, and never steered ----

// Another user loops on creating a file under the font's name, in a directory open to all
// (sticky), while the font's owner mends it: the name is never free, and the font stays its
// owner's, mended, round after round. (Without an exchange the name is free in between: were
// it taken there, the mend stays whole under the temporary name, and the run says so.)
TEST(SameName, AnotherUserPollingForTheFontsNameNeverTakesIt)
{
    CHARWELD_NEEDS_ROOT("give the font to user 65534 and loop on its name as user 65533");
    TempDir dir;
    dir.make_directory("share", 01777);
    const std::string large = pattern(3 << 20, 51);
    const std::string share = dir / "share", stop = dir / "stop";
    // User 65533 creates the name whenever it is free, until told to stop.
    Child other({"true"}, {.in_child = [&] {
        if (setgroups(0, nullptr) != 0 || setgid(65533) != 0 || setuid(65533) != 0)
            _exit(121);
        const std::string name = share + "/a.fnt";
        while (access(stop.c_str(), F_OK) != 0) {
            int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd >= 0) {
                static_cast<void>(write(fd, "the other user's", 16));
                close(fd);
            }
        }
        _exit(0);
    }});
    constexpr int rounds = 12;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        dir.write("share/a.fnt", large, 0600);
        ASSERT_EQ(chown((dir / "share/a.fnt").c_str(), 65534, 65534), 0);
        Outcome run = run_charweld({"a.fnt", "a.fnt"}, {.directory = share, .unprivileged = true});
        struct stat status { };
        ASSERT_EQ(stat((dir / "share/a.fnt").c_str(), &status), 0);
        if (!CHARWELD_HAVE_RENAMEAT2 && run.output != progress_output("A.FNT", "A.FNT")) {
            EXPECT_EQ(run.output, progress_output("A.FNT", "A.FNT") + cannot_rename_line("A.FNT"));
            EXPECT_TRUE(dir.read("share/" + temporary) == mended(large));
            unlink((dir / "share/a.fnt").c_str());
            unlink((dir / ("share/" + temporary)).c_str());
            continue;
        }
        EXPECT_EQ(run.output, progress_output("A.FNT", "A.FNT"));
        EXPECT_EQ(status.st_uid, 65534U) << "the font's name is another user's";
        EXPECT_TRUE(dir.read("share/a.fnt") == mended(large));
        EXPECT_FALSE(dir.read("share/" + temporary));
    }
    dir.write("stop", "");
    EXPECT_TRUE(other.ended_within(scaled(std::chrono::seconds(10))));
    EXPECT_EQ(other.status, 0) << "the other user could not be become";
}

// While a run waits in its sync, a directory on the font's path is swapped for a link to a
// directory only root may write: root's mend still takes the place of the font it read, where
// that font now lies, and nothing is made where the link leads. The same with the current
// directory swapped, where the temporary file lies.
TEST(SameName, ADirectorySwappedForALinkDuringTheRunSteersNothing)
{
    CHARWELD_NEEDS_ROOT("mend a font of user 65534 as root, from a directory only root may write");
    ASSERT_EQ(run_program({"strace", "-V"}, {}).status, 0) << "needs strace (Debian: apt-get install strace)";
    struct Case {
        const char* what;
        std::string here;     // the run's current directory, in the row's
        std::string name;     // the font's name from there
        std::string swapped;  // the directory swapped, in the row's
    };
    const Case cases[] = {
        {"the font's directory", "", "home/sub/evil.fnt", "home/sub"},
        {"the current directory", "home/sub", "evil.fnt", "home/sub"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        dir.make_directory("victim", 0700);
        for (const char* place : {"home", "home/sub"}) {
            dir.make_directory(place, 0755);
            ASSERT_EQ(chown((dir / place).c_str(), 65534, 65534), 0);
        }
        dir.write("home/sub/evil.fnt", font);
        ASSERT_EQ(chown((dir / "home/sub/evil.fnt").c_str(), 65534, 65534), 0);
        std::string here = c.here.empty() ? dir.path() : dir / c.here;
        // The sync waits: the copy is whole by then, and the directory is swapped.
        Outcome run;
        std::thread mend([&] {
            run = run_program(
                {"timeout", "-k", "5", scaled_seconds(60), "strace", "-o", "/dev/null", "-e",
                    "inject=fsync:delay_enter=" + std::to_string(2000000 * timeout_factor) + ":when=1",
                    binary, c.name, c.name},
                {.directory = here});
        });
        bool whole = false;
        for (int i = 0; i < 1000 * timeout_factor && !whole; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            whole = read_file(here + "/" + temporary).value_or("").size() == mended(font).size();
        }
        EXPECT_EQ(std::rename((dir / c.swapped).c_str(), (dir / (c.swapped + ".real")).c_str()), 0);
        EXPECT_EQ(symlink((dir / "victim").c_str(), (dir / c.swapped).c_str()), 0);
        mend.join();
        ASSERT_TRUE(whole) << "the copy did not finish in time";
        std::string shown = upper_case(c.name);
        EXPECT_EQ(run.output, progress_output(shown, shown));
        EXPECT_TRUE(dir.read("home/sub.real/evil.fnt") == mended(font))
            << "the font is not mended where it lies";
        struct stat status { };
        ASSERT_EQ(stat((dir / "home/sub.real/evil.fnt").c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, 65534U);
        auto listing = run_program({"ls", "-A", dir / "victim"}, {});
        EXPECT_EQ(listing.output, "") << "made where the link leads";
        for (const char* place : {"", "home/sub.real/", "victim/"})
            EXPECT_FALSE(dir.read(std::string(place) + temporary)) << place;
    }
}

// In a directory open to all, not sticky, one user mends another's font: the mend could not be
// given the font's owner, so it would not be the other user's: the font stays theirs, as it was.
TEST(SameName, AnotherUsersFontIsNeverTaken)
{
    CHARWELD_NEEDS_ROOT("give a font to user 65533 and mend it as user 65534");
    const std::pair<int, int> cases[] = {{0777, 0664}, {02777, 0666}};
    for (auto [directory_mode, font_mode] : cases) {
        SCOPED_TRACE("a directory of mode " + std::to_string(directory_mode));
        TempDir dir;
        dir.make_directory("open", directory_mode);
        dir.write("open/b.fnt", font, font_mode);
        ASSERT_EQ(chown((dir / "open/b.fnt").c_str(), 65533, 65533), 0);
        Outcome run = run_charweld({"b.fnt", "b.fnt"}, {.directory = dir / "open", .unprivileged = true});
        EXPECT_EQ(run.output,
            progress_output("B.FNT", "B.FNT") + cannot_delete_line("B.FNT") + cannot_rename_line("B.FNT"));
        EXPECT_EQ(dir.read("open/b.fnt"), font);
        struct stat status { };
        ASSERT_EQ(stat((dir / "open/b.fnt").c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, 65533U) << "the font changed hands";
        EXPECT_EQ(status.st_mode & 07777, static_cast<mode_t>(font_mode))
            << std::oct << (status.st_mode & 07777);
        EXPECT_FALSE(dir.read("open/" + temporary));
    }
}

}  // namespace
}  // namespace charweld::test
