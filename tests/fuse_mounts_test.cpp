// Same-name mends on network and FUSE file systems that the test mounts and removes itself: sshfs
// to an sshd of its own on the loopback, unionfs-fuse and mergerfs over directories of its own.
// The font's "server" side is the directory beneath the mount, looked at directly.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"
#include "mounts.h"
#include "os/posix/features.h"

namespace charweld::test {
namespace {

using namespace std::chrono_literals;

// The lines of a same-name mend that left the font as it was.
std::string kept_output(const std::string& name)
{
    std::string shown = upper_case(name);
    return progress_output(shown, shown) + cannot_delete_line(shown) + cannot_rename_line(shown);
}

// ---- mounts that show no attributes: what the font allows cannot be made sure ----

// A build without the attribute calls sees no attributes anywhere and copies none (the README's
// "Other systems"): there these mounts mend like any other.
#if CHARWELD_HAVE_XATTR
std::string listing(const std::string& path)
{
    return run_program({"getfacl", "-n", "-p", "--", path}, {}).output;
}

// sshfs and unionfs-fuse show no extended attributes: an access list on the server that keeps a
// user out of the font would be lost by its mend, and that user could read it. Each font stays,
// each mend goes, and the next font of a batch is tried the same way; so does a font in a
// directory of the server that is another file system there.
TEST(FuseMounts, WhereTheMountShowsNoAttributesTheFontStays)
{
    CHARWELD_NEEDS_ROOT("mount FUSE file systems (sshfs from an sshd of its own, unionfs-fuse)");
    ASSERT_EQ(private_mounts(), "");
    TempDir dir;
    for (const char* place : {"server", "server/other", "mnt"})
        dir.make_directory(place);
    ASSERT_EQ(mount("tmpfs", (dir / "server/other").c_str(), "tmpfs", 0, "size=2m"), 0);
    SshServer server(dir);
    ASSERT_EQ(server.failure(), "");
    struct Mount {
        const char* what;
        std::vector<std::string> command;
    };
    const Mount mounts[] = {
        {"sshfs to the loopback", server.sshfs("root", dir / "server", dir / "mnt")},
        {"unionfs-fuse", {"unionfs", "-f", "-o", "cow", dir / "server=RW", dir / "mnt"}},
    };
    for (const Mount& each : mounts) {
        SCOPED_TRACE(each.what);
        FuseMount mounted(each.command, dir / "mnt");
        ASSERT_TRUE(mounted.mounted()) << "cannot mount (Debian: apt-get install sshfs unionfs-fuse)";
        for (const std::string name : {"a.fnt", "b.fnt", "other/c.fnt"}) {
            const std::string on_server = dir / ("server/" + name);
            dir.write("server/" + name, served_font);
            ASSERT_EQ(run_program({"setfacl", "-m", "u:65534:-", on_server}, {}).status, 0);
            std::string allowed = listing(on_server);
            Outcome run = run_charweld({name, name}, {.directory = dir / "mnt"});
            EXPECT_EQ(run.output, kept_output(name));
            EXPECT_EQ(dir.read("server/" + name), served_font);
            EXPECT_EQ(listing(on_server), allowed);
            EXPECT_FALSE(dir.read("server/" + temporary));
            EXPECT_FALSE(dir.read("server/other/" + temporary));
        }
        umount2((dir / "mnt").c_str(), MNT_DETACH);
    }
    umount2((dir / "server/other").c_str(), MNT_DETACH);
}
#endif

// ---- two clients of one directory ----

// Two mounts of one server directory: a lock on one does not reach the other. A run on the
// second finds the first run's temporary file, just made or being written, and leaves it alone.
TEST(FuseMounts, TwoMountsOfOneDirectoryNeverShareATemporaryFile)
{
    CHARWELD_NEEDS_ROOT("mount sshfs twice from an sshd of its own (FUSE)");
    ASSERT_EQ(run_program({"strace", "-V"}, {}).status, 0) << "needs strace (Debian: apt-get install strace)";
    ASSERT_EQ(private_mounts(), "");
    TempDir dir;
    for (const char* place : {"server", "one", "two"})
        dir.make_directory(place);
    SshServer server(dir);
    ASSERT_EQ(server.failure(), "");
    FuseMount one(server.sshfs("root", dir / "server", dir / "one"), dir / "one");
    FuseMount two(server.sshfs("root", dir / "server", dir / "two"), dir / "two");
    ASSERT_TRUE(one.mounted() && two.mounted()) << "cannot mount sshfs (Debian: apt-get install sshfs)";
    struct Moment {
        const char* what;
        const char* held_at;  // the call of the first run that strace holds
        const char* nth;      // the how manieth of its kind
        std::function<bool(const std::optional<std::string>&)> reached;
        const char* refusal;
    };
    const std::string good = mended(served_font);
    const Moment moments[] = {
        // The lock is its first call on the file it has just made, after the one on the font.
        {"just made", "flock", "2", [](const auto& file) { return file && file->empty(); },
            "Permission denied"},
        {"whole, before its sync", "fsync", "1", [&](const auto& file) { return file == good; },
            "Path/File access error"},
    };
    // Each moment in a directory of its own: sshfs keeps what it learnt of a name for a while.
    for (const Moment& moment : moments) {
        SCOPED_TRACE(moment.what);
        const std::string here = std::string("server/") + moment.held_at + "/";
        dir.make_directory(here);
        dir.write(here + "a.fnt", served_font);
        dir.write(here + "b.fnt", served_font);
        Background first(
            {"timeout", "-k", "5", "60", "strace", "-o", "/dev/null", "-e",
                std::string("inject=") + moment.held_at + ":delay_enter=3000000:when=" + moment.nth, binary,
                "a.fnt", "a.fnt"},
            dir / (std::string("one/") + moment.held_at));
        ASSERT_TRUE(eventually([&] { return moment.reached(dir.read(here + temporary)); }))
            << "the first run did not get so far";
        Outcome second =
            run_charweld({"b.fnt", "b.fnt"}, {.directory = dir / (std::string("two/") + moment.held_at)});
        EXPECT_EQ(second.output, progress_output("B.FNT", "B.FNT") + report(moment.refusal, "0110"));
        EXPECT_TRUE(moment.reached(dir.read(here + temporary))) << "the second run touched the first's";
        EXPECT_TRUE(first.ended_within(30s));
        // sshfs shows no attributes: the first run keeps its font too, and removes its mend.
        EXPECT_TRUE(dir.read(here + "a.fnt") == (CHARWELD_HAVE_XATTR ? served_font : mended(served_font)));
        EXPECT_EQ(dir.read(here + "b.fnt"), served_font);
        EXPECT_FALSE(dir.read(here + temporary));
    }
}

// ---- the owner a server gives ----

// Logged in as another user, root finds the file it has just made owned by that user: it is its
// own all the same, because it made it, and it is removed with the run.
TEST(FuseMounts, AMountThatMapsTheUserToAnotherLeavesNoTemporaryFile)
{
    CHARWELD_NEEDS_ROOT(
        "give the served files to another user (chown) and mount sshfs logged in as that user");
    ASSERT_EQ(private_mounts(), "");
    TempDir dir;
    for (const char* place : {"server", "mnt"})
        dir.make_directory(place);
    ASSERT_EQ(chown((dir / "server").c_str(), 65534, 65534), 0);
    dir.write("server/f.fnt", served_font);
    ASSERT_EQ(chown((dir / "server/f.fnt").c_str(), 65534, 65534), 0);
    SshServer server(dir);
    ASSERT_EQ(server.failure(), "");
    FuseMount mounted(server.sshfs("nobody", dir / "server", dir / "mnt"), dir / "mnt");
    ASSERT_TRUE(mounted.mounted()) << "cannot mount sshfs as nobody";
    Outcome run = run_charweld({"f.fnt", "f.fnt"}, {.directory = dir / "mnt"});
    EXPECT_EQ(run.output, CHARWELD_HAVE_XATTR ? kept_output("f.fnt") : progress_output("F.FNT", "F.FNT"));
    EXPECT_TRUE(dir.read("server/f.fnt") == (CHARWELD_HAVE_XATTR ? served_font : mended(served_font)));
    EXPECT_FALSE(dir.read("server/" + temporary));
}

// ---- mergerfs: attributes shown, branches that a rename may not cross ----

// A mergerfs over two branches, the temporary file made on the first that has its directory:
// in the current directory the mend is made. Where the font's directory is on both branches, the
// mend follows it, by a link and an unlink (mergerfs has no rename that never replaces), but its
// descriptor is stale from then on (ESTALE), so what the font allows cannot be given to it: the
// font stays, and the mend goes. Where the directory is only on the other branch, the rename into
// it is refused, and nothing is deleted.
TEST(FuseMounts, MergerfsMendsWhereTheMendCanFollowAndKeepsTheFontElsewhere)
{
    CHARWELD_NEEDS_ROOT("mount mergerfs (FUSE)");
    ASSERT_EQ(private_mounts(), "");
    TempDir dir;
    for (const char* place : {"one", "two", "one/both", "two/both", "two/only", "mnt"})
        dir.make_directory(place);
    dir.write("one/root.fnt", served_font);
    dir.write("two/both/b.fnt", served_font);
    dir.write("two/only/o.fnt", served_font);
    FuseMount mounted(
        {"mergerfs", "-f", "-o", "category.create=epff", dir / "one" + ":" + dir / "two", dir / "mnt"},
        dir / "mnt");
    ASSERT_TRUE(mounted.mounted()) << "cannot mount mergerfs (Debian: apt-get install mergerfs)";
    struct Case {
        std::string name;
        bool mends;
    };
    // (A build without the attribute calls asks nothing through the stale descriptor.)
    const Case cases[] = {{"root.fnt", true}, {"both/b.fnt", !CHARWELD_HAVE_XATTR}, {"only/o.fnt", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome run = run_charweld({c.name, c.name}, {.directory = dir / "mnt"});
        std::string shown = upper_case(c.name);
        EXPECT_EQ(run.output, c.mends ? progress_output(shown, shown) : kept_output(c.name));
        EXPECT_TRUE(dir.read("mnt/" + c.name) == (c.mends ? mended(served_font) : served_font));
        for (const char* place : {"mnt/", "mnt/both/", "mnt/only/"})
            EXPECT_FALSE(dir.read(place + temporary)) << place;
    }
}

// A file system that keeps a file's number when another takes its name (mergerfs numbering by
// path, as a server may): the font replaced on its branch during the run, by a file of the same
// size and last write, is not deleted. A size told from a stale cache is no better: the font
// delivered less than it said, and it stays.
TEST(FuseMounts, AFontThatChangedUnderItsNumberOrItsCachedSizeStays)
{
    CHARWELD_NEEDS_ROOT("mount mergerfs (FUSE)");
    ASSERT_EQ(run_program({"strace", "-V"}, {}).status, 0) << "needs strace (Debian: apt-get install strace)";
    ASSERT_EQ(private_mounts(), "");
    TempDir dir;
    for (const char* place : {"branch", "mnt"})
        dir.make_directory(place);
    FuseMount mounted({"mergerfs", "-f", "-o", "inodecalc=path-hash,cache.attr=30,cache.entry=30",
                          dir / "branch", dir / "mnt"},
        dir / "mnt");
    ASSERT_TRUE(mounted.mounted()) << "cannot mount mergerfs (Debian: apt-get install mergerfs)";

    // Replaced while the run waits at its sync. A build without statx looks at the name by lstat,
    // which the cache answers (the README's "Other systems").
#if CHARWELD_HAVE_STATX
    dir.write("branch/f.fnt", served_font);
    const std::string other = pattern(served_font.size(), 52);
    Outcome run;
    std::thread mend([&] {
        run = run_program({"timeout", "-k", "5", "60", "strace", "-o", "/dev/null", "-e",
                              "inject=fsync:delay_enter=2000000:when=1", binary, "f.fnt", "f.fnt"},
            {.directory = dir / "mnt"});
    });
    bool whole = eventually([&] { return dir.read("branch/" + temporary) == mended(served_font); });
    struct stat was { };
    EXPECT_EQ(stat((dir / "branch/f.fnt").c_str(), &was), 0);
    dir.write("branch/new", other);
    struct timespec times[2] = {was.st_atim, was.st_mtim};
    EXPECT_EQ(utimensat(AT_FDCWD, (dir / "branch/new").c_str(), times, 0), 0);
    EXPECT_EQ(std::rename((dir / "branch/new").c_str(), (dir / "branch/f.fnt").c_str()), 0);
    mend.join();
    ASSERT_TRUE(whole) << "the copy did not finish in time";
    EXPECT_EQ(run.output, kept_output("f.fnt"));
    EXPECT_EQ(dir.read("branch/f.fnt"), other);
    EXPECT_FALSE(dir.read("branch/" + temporary));
#endif

    // The size cached by a look at the mount, the font rewritten shorter on its branch since.
    dir.write("branch/g.fnt", served_font);
    struct stat cached { };
    ASSERT_EQ(stat((dir / "mnt/g.fnt").c_str(), &cached), 0);
    const std::string shorter = pattern(4000, 53);
    dir.write("branch/g.fnt", shorter);
    ASSERT_EQ(stat((dir / "mnt/g.fnt").c_str(), &cached), 0);
    ASSERT_EQ(cached.st_size, static_cast<off_t>(served_font.size()))
        << "the mount does not keep the size it cached";
    // The font ends before the size the mount told at its opening: the mend fails there.
    Outcome stale = run_charweld({"g.fnt", "g.fnt"}, {.directory = dir / "mnt"});
    EXPECT_EQ(stale.output, progress_output("G.FNT", "G.FNT") + report("Device I/O error", "0140"));
    EXPECT_EQ(dir.read("branch/g.fnt"), shorter);
    EXPECT_FALSE(dir.read("branch/" + temporary));
}

}  // namespace
}  // namespace charweld::test
