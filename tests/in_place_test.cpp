// Mending a file onto itself, through TEMP.#$% in the current directory, on real files.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"
#include "os/posix/features.h"

namespace charweld::test {
namespace {

// Shared by the tests below and never changed. Tests that need a size limit to strike, a kill in
// mid-run or a distinct content for each run make fonts of their own.
const std::string font = pattern(20000, 21);

// A same-name mend copies into the temporary file, deletes the source, then renames the copy to
// the second name. The rows stop it at each of these steps and pin both the messages and the files
// left behind, so a change in the order of the steps shows up here.
TEST(InPlace, SameNameMends)
{
    // 1048576 bytes against the last row's limit of 200000, so the copy must fail after it has
    // begun and before it is whole.
    const std::string large = pattern(1 << 20, 4);
    const Row rows[] = {
        {.title = "the same name twice mends the file in place",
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
        {.title = "an empty leftover temporary file is used",
            .before = {{"f.fnt", font}, {temporary, ""}},
            .args = {"f.fnt", "f.fnt"},
            .output = progress_output("F.FNT", "F.FNT"),
            .after = {{"f.fnt", mended(font)}, {temporary, must_not_exist}}},
        {.title = "a missing file mended onto itself holds the inserted piece",
            .args = {"new.fnt", "new.fnt"},
            .output = progress_output("NEW.FNT", "NEW.FNT"),
            .after = {{"new.fnt", inserted_piece}, {temporary, must_not_exist}}},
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
        {.title = "a source that cannot be deleted keeps its content, the copy stays in the temporary file",
            .before = {{"locked/", "", 0555}, {"locked/a.fnt", font}},
            .args = {"locked/a.fnt", "locked/a.fnt"},
            .output = progress_output("LOCKED/A.FNT", "LOCKED/A.FNT") + cannot_delete_line("LOCKED/A.FNT") +
                cannot_rename_line("LOCKED/A.FNT"),
            .after = {{"locked/a.fnt", font}, {temporary, mended(font)}},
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
            .after = {{"font.fnt", font}, {"FONT.FNT", "the other font"}, {temporary, mended(font)}}},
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

// ---- the temporary file is never another file ----

TEST(InPlace, ATemporaryNameThatIsNotAPlainFileIsRefused)
{
    struct Plant {
        const char* what;
        std::function<void(const TempDir&)> make;
    };
    // Each plant occupies the temporary name before the run. Opening it carelessly would write
    // through a link into victim, create nowhere through the dangling link, or block on the FIFO,
    // so the expected files name both victim and nowhere.
    const Plant plants[] = {
        {"symbolic link",
            [](const TempDir& dir) { ASSERT_EQ(symlink("victim", (dir / temporary).c_str()), 0); }},
        {"dangling symbolic link",
            [](const TempDir& dir) { ASSERT_EQ(symlink("nowhere", (dir / temporary).c_str()), 0); }},
        {"hard link",
            [](const TempDir& dir) {
                // A hard link is a regular file to stat, and what gives it away is its link count
                // of 2. Writing to it would change victim, which shares the inode.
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

TEST(InPlace, ATemporaryFileLockedByAnotherRunIsLeftToIt)
{
    // Set by the setup callback, which captures it by reference. The descriptor has to stay open
    // until check_row has returned, because closing it gives up the lock.
    int held = -1;
    // The leftover also holds bytes, which alone would give "Path/File access error" as in the
    // rows of SameNameMends. The expected "Permission denied" pins that the lock is met first.
    check_row({.title = "the lock is held by another open file",
        .before = {{"f", font}, {temporary, "the other run's copy"}},
        .args = {"f", "f"},
        .output = progress_output("F", "F") + report("Permission denied", "0110"),
        .after = {{temporary, "the other run's copy"}, {"f", font}},
        .setup = [&](const TempDir& dir) {
            // A flock lock belongs to this open file description, so it conflicts with the one the
            // program gets from its own open. Taking LOCK_EX does not need the file open for
            // writing.
            held = open((dir / temporary).c_str(), O_RDONLY);
            ASSERT_EQ(flock(held, LOCK_EX), 0);
        }});
    close(held);
}

// Eight runs compete for the one temporary name. Each may mend its font or be refused, but a font
// must end up as its own mend or its own original, never as a part or as another font's content.
TEST(InPlace, ParallelRunsInOneDirectoryNeverCross)
{
    TempDir dir;
    constexpr std::size_t fonts = 8;
    auto name = [](std::size_t i) { return "font" + std::to_string(i) + ".fnt"; };
    // Length and seed both depend on i: font 0 has 300000 bytes and seed 100, font 7 has 307000
    // bytes and seed 107. A mend renamed to the wrong font therefore cannot compare equal.
    auto content = [](std::size_t i) { return pattern(300000 + i * 1000, 100 + static_cast<unsigned>(i)); };
    for (int round = 0; round < 5; ++round) {
        // Puts the unmended fonts back, since the round before has mended some of them and the
        // checks compare with a single mend.
        for (std::size_t i = 0; i < fonts; ++i)
            dir.write(name(i), content(i));
        // Given its full size before the threads start, so each thread assigns to an element of
        // its own and nothing is reallocated under them.
        std::vector<Outcome> outcomes(fonts);
        std::vector<std::thread> runs;
        for (std::size_t i = 0; i < fonts; ++i)
            runs.emplace_back([&, i] {
                // The index is captured by value because the loop moves on while the thread runs.
                // What is captured by reference outlives the threads, which are joined below
                // before any outcome is read.
                outcomes[i] = run_charweld({name(i), name(i)}, {.directory = dir.path()});
            });
        for (auto& run : runs)
            run.join();
        for (std::size_t i = 0; i < fonts; ++i) {
            std::string shown = "FONT" + std::to_string(i) + ".FNT";
            auto now = dir.read(name(i)).value_or("<missing>");
            // A run that meets another's lock is refused; one whose newly made temporary file
            // another run took away before it was opened again finds it missing. Neither
            // touches its font.
            const std::string refused[] = {
                progress_output(shown, shown) + report("Permission denied", "0110"),
                progress_output(shown, shown) + report("File not found", "0110")};
            // The output decides which content is right. Progress lines alone promise a mended
            // font; with anything more, the output must be one of the two refusals and the font
            // must be untouched.
            if (outcomes[i].output == progress_output(shown, shown)) {
                EXPECT_TRUE(now == mended(content(i))) << "round " << round << ", font " << i;
            } else {
                EXPECT_NE(
                    std::find(std::begin(refused), std::end(refused), outcomes[i].output), std::end(refused))
                    << "round " << round << ", font " << i << ": " << outcomes[i].output;
                EXPECT_TRUE(now == content(i)) << "round " << round << ", font " << i;
            }
        }
    }
}

// ---- nothing is deleted before its rename can follow ----

// A batch of fonts on a mount the temporary file's rename cannot reach: the first keeps its font
// and leaves its mend in the temporary file; the next is refused, and loses nothing either.
// Whether the run can learn a file's mount id: a build with statx, on a system that tells it
// (qemu-user passes the call on without the id).
bool mount_id_told()
{
#if CHARWELD_HAVE_STATX
    struct statx status { };
    // Success alone is not enough: statx also succeeds when it could not supply a requested field,
    // and then leaves that field's bit out of stx_mask. An id of 0 counts as not told either.
    return statx(AT_FDCWD, ".", 0, STATX_MNT_ID, &status) == 0 && (status.stx_mask & STATX_MNT_ID) != 0 &&
        status.stx_mnt_id != 0;
#else
    return false;
#endif
}

// The two runs depend on their order. The first leaves its mend in the temporary file, and that
// leftover is what gets the second one refused.
TEST(InPlace, FontsTheRenameCannotReachAreNotDeleted)
{
    // An empty string means success. Anything else ends the test here, before a mount is made.
    ASSERT_EQ(private_mounts(), "");
    struct Mount {
        const char* what;
        std::function<int(const TempDir&)> make;  // mounts on m
        std::string here = "";                    // the current directory, in the row's
        std::string fonts = "m";                  // the fonts' directory, from the current one
        bool told_by_mount_id = false;            // where the mount id is not told, nothing does
    };
    const Mount mounts[] = {
        {"a tmpfs",
            [](const TempDir& dir) { return mount("tmpfs", (dir / "m").c_str(), "tmpfs", 0, "size=1m"); }},
        // The same file system and device number: only the mount tells them apart.
        {"a bind mount",
            [](const TempDir& dir) {
                dir.make_directory("elsewhere");
                return mount((dir / "elsewhere").c_str(), (dir / "m").c_str(), nullptr, MS_BIND, nullptr);
            },
            "", "m", true},
        // The same mount: the subvolume has a device number of its own.
        {"a btrfs subvolume",
            [](const TempDir& dir) {
                std::string image = dir / "btrfs.img";
                // The commands are chained with &&, so the status is 0 only if every step worked,
                // and the caller's assertion stops the test otherwise. The relative m resolves
                // because the shell runs in the temporary directory.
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
        if (each.told_by_mount_id && !mount_id_told())
            continue;
        SCOPED_TRACE(each.what);
        TempDir dir;
        dir.make_directory("m");
        ASSERT_EQ(each.make(dir), 0) << "cannot make " << each.what
                                     << " (btrfs: apt-get install btrfs-progs)";
        std::string here = each.here.empty() ? dir.path() : dir / each.here;
        // The program takes names from its current directory, while dir.read and dir.write take
        // them from the temporary directory. In the btrfs row the run starts in m and is given
        // sub/a.fnt, and the test reads the same file as m/sub/a.fnt.
        std::string in_here = each.here.empty() ? "" : each.here + "/";  // from the row's directory
        std::string a = each.fonts + "/a.fnt", b = each.fonts + "/b.fnt";
        dir.write(in_here + a, fonts[0]);
        dir.write(in_here + b, fonts[1]);
        // Only the rename is reported. A delete that was tried and failed would add its own line
        // before it, as in the locked/a.fnt row, so the font is kept here without a delete being
        // attempted.
        Outcome first = run_charweld({a, a}, {.directory = here});
        EXPECT_EQ(
            first.output, progress_output(upper_case(a), upper_case(a)) + cannot_rename_line(upper_case(a)));
        // The temporary file now holds the first font's mend. Using it again would destroy that
        // copy, so this run must stop before it writes.
        Outcome second = run_charweld({b, b}, {.directory = here});
        EXPECT_EQ(second.output,
            progress_output(upper_case(b), upper_case(b)) + report("Path/File access error", "0110"));
        EXPECT_EQ(dir.read(in_here + a), fonts[0]);
        EXPECT_EQ(dir.read(in_here + b), fonts[1]);
        EXPECT_TRUE(dir.read(in_here + temporary) == mended(fonts[0]));
        // Detaching takes the mount out of the tree at once, even if something still uses it. This
        // has to come before dir goes out of scope at the end of the pass.
        umount2((dir / "m").c_str(), MNT_DETACH);
    }
}

// ---- a leftover is never cut, a failed run leaves none ----

TEST(InPlace, AfterAFailedCopyTheNextRunMends)
{
    TempDir dir;
    const std::string large = pattern(1 << 20, 33);
    dir.write("f", large);
    // The limit stops the copy with some bytes already written. If that part stayed behind, the
    // next run would find a temporary file that is not empty and refuse, so the second run's
    // success shows that the failed one removed it.
    Outcome failed = run_charweld({"f", "f"}, {.directory = dir.path(), .file_size_limit = 200000});
    EXPECT_EQ(failed.output, progress_output("F", "F") + report("Disk full", "0150"));
    Outcome next = run_charweld({"f", "f"}, {.directory = dir.path()});
    EXPECT_EQ(next.output, progress_output("F", "F"));
    EXPECT_TRUE(dir.read("f") == mended(large));
    EXPECT_FALSE(dir.read(temporary));
}

// strace stands in for a kill at the worst moment: the font deleted, its mend not yet renamed
// (by whichever call renames: a build without renameat2 links).
TEST(InPlace, KilledBetweenTheDeleteAndTheRenameTheMendSurvivesTheNextRun)
{
    // Checked first, so that a missing tool is reported as such and not as a run that failed to be
    // killed.
    ASSERT_EQ(run_program({"strace", "-V"}, {}).status, 0) << "needs strace (Debian: apt-get install strace)";
    TempDir dir;
    dir.write("f", font);
    // The signal arrives as the first of the listed calls is entered, so the rename does not take
    // place. The timeout bounds a run that hangs: it is asked to end when the scaled time is up,
    // and killed five seconds later.
    run_program({"timeout", "-k", "5", scaled_seconds(60), "strace", "-o", "/dev/null", "-e",
                    "inject=renameat2,link,linkat,rename:signal=SIGKILL", binary, "f", "f"},
        {.directory = dir.path()});
    // These two assertions confirm the state the test is about: the font's name is gone and the
    // temporary file holds the whole mend. Without it the next run would prove nothing.
    ASSERT_FALSE(dir.read("f")) << "the run was not killed between its delete and its rename";
    ASSERT_TRUE(dir.read(temporary) == mended(font));
    // A missing source is otherwise no error: mended onto itself it yields the inserted piece
    // alone. Here that would overwrite the last copy of the font, and the bytes in the temporary
    // file are what prevents it.
    Outcome next = run_charweld({"f", "f"}, {.directory = dir.path()});
    EXPECT_EQ(next.output, progress_output("F", "F") + report("Path/File access error", "0110"));
    EXPECT_TRUE(dir.read(temporary) == mended(font)) << "the only copy of the font was cut";
}

// ---- only the file that was read is deleted ----

TEST(InPlace, AFontReplacedDuringTheRunIsNotDeleted)
{
    ASSERT_EQ(run_program({"strace", "-V"}, {}).status, 0) << "needs strace (Debian: apt-get install strace)";
    TempDir dir;
    dir.write("f", font);
    dir.write("new", "the user's new version");
    // The sync waits two seconds: the copy is whole by then, and the font's name is taken over.
    Outcome run;
    // The run gets a thread of its own so that this one can watch the temporary file and swap the
    // font meanwhile. The thread assigns run, which may be read only after the join.
    std::thread mend([&] {
        run = run_program({"timeout", "-k", "5", scaled_seconds(60), "strace", "-o", "/dev/null", "-e",
                              "inject=fsync:delay_enter=2000000:when=1", binary, "f", "f"},
            {.directory = dir.path()});
    });
    bool whole = false;
    // Polls every 5 ms for up to 1000 rounds, about five seconds, multiplied by timeout_factor.
    // Comparing the size is enough to tell when the copy is complete; the content is compared at
    // the end.
    for (int i = 0; i < 1000 * timeout_factor && !whole; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        whole = dir.read(temporary).value_or("").size() == mended(font).size();
    }
    // The rename replaces the name in one step, so f is never missing. From here on it designates
    // another inode than the one the run has open.
    ASSERT_EQ(std::rename((dir / "new").c_str(), (dir / "f").c_str()), 0);
    mend.join();
    ASSERT_TRUE(whole) << "the copy did not finish in time";
    // The delete is refused because the name no longer leads to the file that was read, and the
    // rename then fails because the name is still taken. The mend stays in the temporary file.
    EXPECT_EQ(run.output, progress_output("F", "F") + cannot_delete_line("F") + cannot_rename_line("F"));
    EXPECT_EQ(dir.read("f"), "the user's new version");
    EXPECT_TRUE(dir.read(temporary) == mended(font));
}

// ---- a link is kept, and the file it designates mended ----

TEST(InPlace, ASymbolicLinkStaysAndItsTargetIsMended)
{
    TempDir dir;
    dir.make_directory("fonts");
    dir.write("fonts/real.fnt", font);
    ASSERT_EQ(symlink("fonts/real.fnt", (dir / "link.fnt").c_str()), 0);
    Outcome run = run_charweld({"link.fnt", "link.fnt"}, {.directory = dir.path()});
    EXPECT_EQ(run.output, progress_output("LINK.FNT", "LINK.FNT"));
    struct stat link_status { };
    // lstat looks at the link itself. stat would follow it and report a regular file whether or
    // not the link had survived.
    ASSERT_EQ(lstat((dir / "link.fnt").c_str(), &link_status), 0);
    EXPECT_TRUE(S_ISLNK(link_status.st_mode)) << "the link was replaced by a file";
    EXPECT_TRUE(dir.read("fonts/real.fnt") == mended(font));
    EXPECT_FALSE(dir.read(temporary));
}

// ---- access: what the font allowed, and no more ----

// A build without the attribute calls copies none.
#if CHARWELD_HAVE_XATTR
TEST(InPlace, TheFontsAccessListAndAttributesGoWithIt)
{
    // Numeric ids keep the listing independent of the user database, and "-m -" includes
    // attributes outside the user namespace. getfacl prints owner, group and permissions too, so
    // comparing the texts covers those as well. The name is part of the output, so both listings
    // must use the same one.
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
    // The second case sets the default list after fonts/ and the font were made, so neither has
    // inherited it. The temporary file, created later in the current directory, does inherit it,
    // and the run has to take it off again.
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
        // Taken after the preparation and before the run, so it is exactly what the mended file
        // must still show.
        std::string before = listing(dir, "fonts/f.fnt");
        Outcome run = run_charweld({"fonts/f.fnt", "fonts/f.fnt"}, {.directory = dir.path()});
        EXPECT_EQ(run.output, progress_output("FONTS/F.FNT", "FONTS/F.FNT"));
        EXPECT_TRUE(dir.read("fonts/f.fnt") == mended(font));
        EXPECT_EQ(listing(dir, "fonts/f.fnt"), before);
    }
}
#endif

// A user who may not keep the font's group: the group the file gets instead has no rights.
TEST(InPlace, WhereTheGroupCannotBeKeptItGetsNoRights)
{
    TempDir dir;
    // Creating, deleting and renaming need write access to the directory, not to the files in it,
    // so the directory is handed to the user and group 65534.
    ASSERT_EQ(chown(dir.path().c_str(), 65534, 65534), 0);
    dir.write("f.fnt", font, 0640);
    // The font belongs to user 65534 but to group 0. Without privileges a process can give its
    // file only a group it is a member of, so the new file cannot be given this one.
    ASSERT_EQ(chown((dir / "f.fnt").c_str(), 65534, 0), 0);
    Outcome run = run_charweld({"f.fnt", "f.fnt"}, {.directory = dir.path(), .unprivileged = true});
    EXPECT_EQ(run.output, progress_output("F.FNT", "F.FNT"));
    EXPECT_TRUE(dir.read("f.fnt") == mended(font));
    struct stat status { };
    ASSERT_EQ(stat((dir / "f.fnt").c_str(), &status), 0);
    EXPECT_EQ(status.st_gid, 65534U);
    // The font had 0640. Carrying its group bits over would let group 65534 read what only group 0
    // could, so 0640 has to become 0600.
    EXPECT_EQ(status.st_mode & 07777, 0600U) << std::oct << (status.st_mode & 07777);
}

// ---- a same-name mend is for a regular file ----

TEST(InPlace, ASpecialFileIsRefusedBeforeAnythingIsWritten)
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
                // bind creates the entry in the file system, and closing the descriptor does not
                // remove it. The socket therefore remains as a file for the run to meet, and it
                // never has to listen.
                int listening = socket(AF_UNIX, SOCK_STREAM, 0);
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                // sun_path is a short fixed array. snprintf stays within it and ends the string,
                // at the price of cutting a path that is too long.
                std::snprintf(address.sun_path, sizeof address.sun_path, "%s", (dir / "sock").c_str());
                ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
                close(listening);
            }},
        {"a device", "/dev/null", nullptr},
    };
    for (const Special& special : specials) {
        SCOPED_TRACE(special.what);
        TempDir dir;
        // The device row has no callback, since /dev/null already exists.
        if (special.make)
            special.make(dir);
        struct stat before { };
        // An absolute name must not be joined to the temporary directory, or the check would look
        // at a path other than the one the program gets.
        std::string path = special.name.starts_with("/") ? special.name : dir / special.name;
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        Outcome run = run_charweld({special.name, special.name}, {.directory = dir.path()});
        std::string shown = upper_case(special.name);
        EXPECT_EQ(run.output, progress_output(shown, shown) + report("Path/File access error", "0100"));
        struct stat after { };
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        // st_mode holds the file type as well as the permissions, so a regular file put in place
        // of the FIFO, socket or device differs even if its permissions match.
        EXPECT_EQ(after.st_mode, before.st_mode) << "the special file was replaced";
        EXPECT_FALSE(dir.read(temporary));
    }
}

// ---- killed at any instant ----

TEST(InPlace, KilledAtAnyInstantNothingIsLost)
{
    TempDir dir;
    // 48 MiB make the run long enough for the kills to land at different stages of the copy.
    std::string large = pattern(48 << 20, 8);
    std::string good = mended(large);
    // First, how long a whole run takes here.
    dir.write("f", large);
    auto start = std::chrono::steady_clock::now();
    run_charweld({"f", "f"}, {.directory = dir.path()});
    // Includes the time it takes to start the program, as the delays below do, because they too
    // are counted from before it runs.
    auto whole = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(dir.read("f") == good);

    constexpr int instants = 40;
    int completed = 0;
    int seen[3] = {};
    for (int k = 0; k < instants; ++k) {
        dir.write("f", large);
        // A mend left aside by the round before would get this run refused at once. The file is
        // often absent, so the result of the call does not matter.
        unlink((dir / temporary).c_str());
        // Spreads the kills evenly from the start to a little past the measured time: k = 0 waits
        // not at all, k = 16 half of it, k = 32 all of it and k = 39 about 1.22 times as long. The
        // overshoot lets kills reach the delete and the rename at the end even when a run is
        // slower than the first.
        auto delay = whole * k / (instants - 8);
        // Forked here instead of calling run_charweld, because the test needs the child's pid to
        // kill it at a chosen time.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (chdir(dir.path().c_str()) != 0)
                _exit(119);
            int null = open("/dev/null", O_RDWR);
            dup2(null, STDOUT_FILENO);
            execl(binary, binary, "f", "f", static_cast<char*>(nullptr));
            // Reached only if execl fails. _exit skips the exit handlers and stdio buffers
            // inherited from the test process, which would otherwise run and be written twice.
            _exit(122);
        }
        std::this_thread::sleep_for(delay);
        // The child may have finished already. Until waitpid collects it, its pid cannot pass to
        // another process, so the signal reaches no one else.
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        // A killed child counts as signalled, not exited, so this counts the runs that ended
        // before the kill reached them.
        completed += WIFEXITED(status) ? 1 : 0;

        auto source = dir.read("f");
        auto copy = dir.read(temporary);
        // One whole version must exist somewhere: the original or the mend under f, or the mend in
        // the temporary file. A partial temporary file is acceptable as long as f itself is whole.
        bool kept = source == large;
        bool mended_in_place = source == good;
        bool mended_aside = copy == good;
        // Slot 2 takes whatever is not whole under f, so a lost font would be counted there too;
        // the expectation that follows is what catches it.
        seen[kept ? 0 : mended_in_place ? 1 : 2] += 1;
        EXPECT_TRUE(kept || mended_in_place || mended_aside)
            << "killed after " << std::chrono::duration_cast<std::chrono::microseconds>(delay).count()
            << " us: f " << (source ? std::to_string(source->size()) : "missing") << " bytes, temporary "
            << (copy ? std::to_string(copy->size()) : "missing") << " bytes";
    }
    // If all 40 runs had finished by themselves, the checks above would have tested nothing.
    EXPECT_LT(completed, instants) << "no run was killed in time";
    std::printf(
        "killed %d runs: %d left the old font, %d the mended one in place, %d the mended copy aside\n",
        instants - completed, seen[0], seen[1], seen[2]);
}

}  // namespace
}  // namespace charweld::test
