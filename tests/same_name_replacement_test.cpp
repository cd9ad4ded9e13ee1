// The same-name mend from its whole mend on: the mend synced, moved into the font's directory,
// given what the font allows and compared, then exchanged with the font, or where there is no
// exchange the font deleted and the mend renamed; the font kept wherever that cannot be made safe
// (a mount the mend cannot leave, an owner, a group or a list it cannot be given, a font changed
// since it was read); its name never empty, never another user's, never steered. The making of
// the mend under TEMP.#$% is in same_name_test.cpp.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "harness.h"
#include "in_process.h"
#include "mounts.h"
#include "os/posix/features.h"

namespace charweld::test {
namespace {

using namespace std::chrono_literals;

const std::string font = pattern(20000, 21);

// A file system that cannot exchange two names (FUSE, NFS, an older kernel): the font is deleted
// and the mend renamed to its name.
const Fault no_exchange = {.call = Call::rename_exchange, .error = EINVAL, .persistent = true};

// ---- the mend on the disk before it takes the name ----

TEST(SameNameReplacement, AFailedSyncOfTheTemporaryFileDeletesNothing)
{
    InProcess mend(5000, true);
    mend.run({{.call = Call::fsync, .nth = 1, .error = EIO}});
    EXPECT_EQ(mend.system.output, mend.progress() + report("Device I/O error", "0190"));
    EXPECT_EQ(mend.dir.read("s"), mend.source);
    // The copy that may not be on the disk goes with the run; the font is as it was.
    EXPECT_FALSE(mend.dir.read(temporary));
    EXPECT_EQ(mend.system.count(Call::unlink), 1);
}

// ---- nothing is deleted before the mend has reached the font's directory ----

// A batch of fonts on a mount that the temporary file cannot be renamed to: each font stays,
// each mend goes, and the next font of the batch is tried the same way.
TEST(SameNameReplacement, FontsTheMendCannotReachAreNotDeleted)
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
            EXPECT_EQ(run.output, kept_output(name));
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
TEST(SameNameReplacement, AnOverlayOverSquashfsMends)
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

// A mergerfs over two branches, the temporary file made on the first that has its directory:
// in the current directory the mend is made. Where the font's directory is on both branches, the
// mend follows it, by a link and an unlink (mergerfs has no rename that never replaces), but its
// descriptor is stale from then on (ESTALE), so what the font allows cannot be given to it: the
// font stays, and the mend goes. Where the directory is only on the other branch, the rename into
// it is refused, and nothing is deleted.
TEST(SameNameReplacement, MergerfsMendsWhereTheMendCanFollowAndKeepsTheFontElsewhere)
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

// The font stays as it was, and its mend goes with the run, wherever the mend cannot be shown
// to reach the font's name, cannot be given what the font allows, or the font has changed since
// it was opened.
TEST(SameNameReplacement, NothingIsDeletedThatTheMendCannotSafelyReplace)
{
    struct Case {
        const char* what;
        std::vector<Fault> faults;
        std::string fonts = "";   // the font's directory, below the current one
        bool attributes = false;  // needs a build with the attribute calls
        // The font's content after the run: the source, or what the change made of it.
        std::function<std::string(InProcess&)> change = nullptr;
    };
    auto rewrite = [](InProcess& mend) {
        std::string other = pattern(mend.source.size(), 12);
        int fd = open(mend.source_path.c_str(), O_WRONLY);
        EXPECT_EQ(pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
        close(fd);
        return other;
    };
    auto replace_alike = [](InProcess& mend) {
        // The same size and last write, another file: only the numbers and the change time tell.
        struct stat was { };
        EXPECT_EQ(stat(mend.source_path.c_str(), &was), 0);
        std::string other = pattern(mend.source.size(), 13);
        mend.dir.write("other", other);
        struct timespec times[2] = {was.st_atim, was.st_mtim};
        EXPECT_EQ(utimensat(AT_FDCWD, (mend.dir / "other").c_str(), times, 0), 0);
        EXPECT_EQ(std::rename((mend.dir / "other").c_str(), mend.source_path.c_str()), 0);
        return other;
    };
    auto chmod_only = [](InProcess& mend) {
        EXPECT_EQ(chmod(mend.source_path.c_str(), 0640), 0);
        return mend.source;
    };
    const Case cases[] = {
        {"the mend cannot reach the font's directory",
            {{.call = Call::rename_noreplace, .nth = 1, .error = EXDEV}}, "fonts"},
        {"the mend cannot reach it by a link either",
            {{.call = Call::rename_noreplace, .nth = 1, .error = EINVAL},
                {.call = Call::link, .nth = 1, .error = EXDEV}},
            "fonts"},
        {"the permissions cannot be given", {{.call = Call::fchmod, .nth = 1, .error = EPERM}}},
        {"the file system shows no attributes of the font",
            {{.call = Call::list_attributes, .on = "/s", .error = ENOTSUP}}},
        {"an attribute cannot be given", {{.call = Call::set_attribute, .nth = 1, .error = EIO}}, "", true},
        {"the font rewritten in place since its opening", {{.call = Call::fsync, .nth = 1, .error = 0}}, "",
            false, rewrite},
        {"the font's status changed since its opening", {{.call = Call::fsync, .nth = 1, .error = 0}}, "",
            false, chmod_only},
        {"the font replaced by a file of its size and last write",
            {{.call = Call::fsync, .nth = 1, .error = 0}}, "fonts", false, replace_alike},
    };
    for (const Case& c : cases) {
        if (c.attributes && !CHARWELD_HAVE_XATTR)
            continue;
        SCOPED_TRACE(c.what);
        InProcess mend(5000, true, c.fonts);
        ASSERT_EQ(setxattr(mend.source_path.c_str(), "user.note", "kept", 4, 0), 0);
        std::vector<Fault> faults = c.faults;
        std::string after = mend.source;
        if (c.change)
            faults.front().action = [&] { after = c.change(mend); };
        mend.run(faults);
        EXPECT_EQ(mend.system.output, kept_output(mend.destination_path));
        EXPECT_TRUE(mend.dir.read(mend.font) == after) << "the font changed";
        EXPECT_FALSE(mend.dir.read(temporary));
        EXPECT_FALSE(mend.dir.read("fonts/" + temporary));
    }
}

// ---- access: what the font allowed, and no more ----

// A build without the attribute calls copies none.
#if CHARWELD_HAVE_XATTR
TEST(SameNameReplacement, TheFontsAccessListAndAttributesGoWithIt)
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

TEST(SameNameReplacement, ASameNameMendKeepsTheFontsPermissionsOwnerAndGroup)
{
    CHARWELD_NEEDS_ROOT("give fonts to other owners and groups (chown)");
    struct Case {
        int mode;
        uid_t owner;
        gid_t group;
    };
    const Case cases[] = {{0600, 0, 0}, {0640, 65534, 65534}, {0751, 65534, 0}, {0444, 0, 65534}};
    for (const auto& c : cases) {
        TempDir dir;
        const std::string source = pattern(3000, 8);
        dir.write("f.fnt", source, c.mode);
        ASSERT_EQ(chown((dir / "f.fnt").c_str(), c.owner, c.group), 0);
        Outcome run = run_charweld({"f.fnt", "f.fnt"}, {.directory = dir.path()});
        EXPECT_EQ(run.output, progress_output("F.FNT", "F.FNT"));
        EXPECT_TRUE(dir.read("f.fnt") == mended(source));
        struct stat status { };
        ASSERT_EQ(stat((dir / "f.fnt").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, static_cast<mode_t>(c.mode)) << std::oct << c.mode;
        EXPECT_EQ(status.st_uid, c.owner);
        EXPECT_EQ(status.st_gid, c.group);
    }
    // A user who may not give the file away keeps it, with its permissions.
    TempDir dir;
    dir.write("f.fnt", pattern(3000, 9), 0604);
    ASSERT_EQ(chown(dir.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown((dir / "f.fnt").c_str(), 65534, 65534), 0);
    run_charweld({"f.fnt", "f.fnt"}, {.directory = dir.path(), .unprivileged = true});
    EXPECT_TRUE(dir.read("f.fnt") == mended(pattern(3000, 9)));
    struct stat status { };
    ASSERT_EQ(stat((dir / "f.fnt").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0604U);
}

// A user who may not give the mend the font's group (its owner, not a member of the group):
// the mend would not allow what the font allows, and the font stays as it was.
TEST(SameNameReplacement, WhereTheGroupCannotBeGivenTheFontStays)
{
    CHARWELD_NEEDS_ROOT("give a font to another owner and group (chown)");
    TempDir dir;
    ASSERT_EQ(chown(dir.path().c_str(), 65534, 65534), 0);
    dir.write("f.fnt", font, 0640);
    ASSERT_EQ(chown((dir / "f.fnt").c_str(), 65534, 0), 0);
    Outcome run = run_charweld({"f.fnt", "f.fnt"}, {.directory = dir.path(), .unprivileged = true});
    EXPECT_EQ(run.output, kept_output("f.fnt"));
    EXPECT_EQ(dir.read("f.fnt"), font);
    struct stat status { };
    ASSERT_EQ(stat((dir / "f.fnt").c_str(), &status), 0);
    EXPECT_EQ(status.st_gid, 0U);
    EXPECT_EQ(status.st_mode & 07777, 0640U) << std::oct << (status.st_mode & 07777);
    EXPECT_FALSE(dir.read(temporary));
}

// Another user's font is never taken: where the mend cannot be given the font's owner or its
// group (a user who is neither root nor a member of the group), it would not be the font's,
// and the font stays.
TEST(SameNameReplacement, AnOwnerOrAGroupTheRunCannotGiveKeepsTheFont)
{
    CHARWELD_NEEDS_ROOT("give the font to another owner and group (chown)");
    struct Case {
        const char* what;
        uid_t owner;
        gid_t group;
        Fault fault;
    };
    const Case cases[] = {
        {"the owner", 65534, 0, {.call = Call::fchown, .nth = 1, .error = EPERM}},
        {"the group", 0, 65534, {.call = Call::fchown, .error = EPERM, .persistent = true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InProcess mend(5000, true);
        ASSERT_EQ(chown(mend.source_path.c_str(), c.owner, c.group), 0);
        mend.run({c.fault});
        EXPECT_EQ(mend.system.output, kept_output(mend.destination_path));
        EXPECT_EQ(mend.dir.read("s"), mend.source);
        struct stat font_status { };
        ASSERT_EQ(stat(mend.source_path.c_str(), &font_status), 0);
        EXPECT_EQ(font_status.st_uid, c.owner);
        EXPECT_EQ(font_status.st_gid, c.group);
        EXPECT_FALSE(mend.dir.read(temporary));
    }
}

// What the font allows is read from the file that was read: a file put under the font's name
// while the run reads its attributes, open to all, lends the mend nothing, and is not deleted.
TEST(SameNameReplacement, WhatTheFontAllowsIsReadFromTheFileThatWasRead)
{
    InProcess mend(5000, true);
    ASSERT_EQ(chmod(mend.source_path.c_str(), 0600), 0);
    mode_t given = 0;
    auto replace = [&] {
        mend.dir.write("other", "open to all", 0666);
        EXPECT_EQ(std::rename((mend.dir / "other").c_str(), mend.source_path.c_str()), 0);
    };
    auto look = [&] {
        struct stat status { };
        EXPECT_EQ(stat((mend.dir / temporary).c_str(), &status), 0);
        given = status.st_mode & 07777;
    };
    // The font's list; the sync after the attributes.
    mend.run({{.call = Call::list_attributes, .on = "/s", .error = 0, .action = replace},
        {.call = Call::fsync, .nth = 1, .error = 0, .action = look}});
    EXPECT_EQ(mend.system.output, kept_output(mend.destination_path));
    EXPECT_EQ(given, 0600U) << std::oct << given;
    EXPECT_EQ(mend.dir.read("s"), "open to all");
    EXPECT_FALSE(mend.dir.read(temporary));
}

#if CHARWELD_HAVE_XATTR
// The mend inherits an access list from a default one of its directory. It is removed at the
// making; where that is refused it goes at the replacement, and where it cannot go there either
// the mend would allow more than the font: the font stays.
TEST(SameNameReplacement, AnAccessListTheMendTookFromItsDirectoryGoesOrTheFontStays)
{
    for (bool persistent : {false, true}) {
        SCOPED_TRACE(persistent ? "refused every time" : "refused once");
        InProcess mend(5000, true);
        ASSERT_EQ(run_program({"setfacl", "-d", "-m", "u:65534:rw", mend.dir.path()}, {}).status, 0)
            << "needs setfacl (Debian: apt-get install acl)";
        mend.run({{.call = Call::remove_attribute, .nth = 1, .error = EIO, .persistent = persistent}});
        EXPECT_EQ(mend.system.output, persistent ? kept_output(mend.destination_path) : mend.progress());
        EXPECT_TRUE(mend.dir.read("s") == (persistent ? mend.source : mended(mend.source)));
        EXPECT_EQ(getxattr(mend.source_path.c_str(), "system.posix_acl_access", nullptr, 0), -1)
            << "the font has an access list it did not have";
        EXPECT_FALSE(mend.dir.read(temporary));
    }
}
#endif

// Refusals that mean nothing for what the mend allows are no reason to keep the font.
TEST(SameNameReplacement, RefusalsThatMeanNothingAreNoReasonToKeepTheFont)
{
    struct Case {
        const char* what;
        Fault fault;
    };
    const Case cases[] = {
        {"no lock on a file system without locks", {.call = Call::flock, .nth = 1, .error = ENOLCK}},
        {"no lock where locks are not offered", {.call = Call::flock, .nth = 1, .error = EOPNOTSUPP}},
        {"no lock for the new file", {.call = Call::flock, .nth = 1, .error = EWOULDBLOCK}},
        // As a FUSE file system that refuses every removal: nothing is there to remove.
        {"removals of attributes refused",
            {.call = Call::remove_attribute, .nth = 1, .error = EIO, .persistent = true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InProcess mend(5000, true);
        mend.run({c.fault});
        EXPECT_EQ(mend.system.output, mend.progress());
        EXPECT_TRUE(mend.dir.read("s") == mended(mend.source));
        EXPECT_FALSE(mend.dir.read(temporary));
    }
}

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
TEST(SameNameReplacement, WhereTheMountShowsNoAttributesTheFontStays)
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

// ---- only the file that was read is deleted ----

struct HeldAtItsSync {
    Outcome run;
    bool whole = false;  // the mend was whole before `meanwhile` acted
};

// A same-name run of `name` in `directory`, under strace, whose sync waits two seconds (scaled
// for slow builds): the copy is whole by then. `meanwhile` acts in that wait, once the file at
// `mend` is the whole mend of `source` (or once the wait for it is over), and the run goes on.
HeldAtItsSync held_at_its_sync(const std::string& directory, const std::string& name, const std::string& mend,
    const std::string& source, const std::function<void()>& meanwhile)
{
    HeldAtItsSync held;
    std::thread run([&] {
        held.run = run_program(
            under_strace_for(60,
                {"-e", "inject=fsync:delay_enter=" + std::to_string(2000000 * timeout_factor) + ":when=1",
                    binary, name, name}),
            {.directory = directory});
    });
    held.whole = eventually([&] { return read_file(mend) == mended(source); });
    meanwhile();
    run.join();
    return held;
}

TEST(SameNameReplacement, AFontReplacedDuringTheRunIsNotDeleted)
{
    ASSERT_TRUE(have_strace()) << "needs strace (Debian: apt-get install strace)";
    TempDir dir;
    dir.write("f", font);
    dir.write("new", "the user's new version");
    // The font's name is taken over while the run waits at its sync.
    auto [run, whole] = held_at_its_sync(dir.path(), "f", dir / temporary, font,
        [&] { ASSERT_EQ(std::rename((dir / "new").c_str(), (dir / "f").c_str()), 0); });
    ASSERT_TRUE(whole) << "the copy did not finish in time";
    EXPECT_EQ(run.output, kept_output("f"));
    EXPECT_EQ(dir.read("f"), "the user's new version");
    EXPECT_FALSE(dir.read(temporary)) << "the mend of the old font stays beside the new one";
}

// A file system that keeps a file's number when another takes its name (mergerfs numbering by
// path, as a server may): the font replaced on its branch during the run, by a file of the same
// size and last write, is not deleted. A size told from a stale cache is no better: the font
// delivered less than it said, and it stays.
TEST(SameNameReplacement, AFontThatChangedUnderItsNumberOrItsCachedSizeStays)
{
    CHARWELD_NEEDS_ROOT("mount mergerfs (FUSE)");
    ASSERT_TRUE(have_strace()) << "needs strace (Debian: apt-get install strace)";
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
    auto [run, whole] =
        held_at_its_sync(dir / "mnt", "f.fnt", dir / ("branch/" + temporary), served_font, [&] {
            struct stat was { };
            EXPECT_EQ(stat((dir / "branch/f.fnt").c_str(), &was), 0);
            dir.write("branch/new", other);
            struct timespec times[2] = {was.st_atim, was.st_mtim};
            EXPECT_EQ(utimensat(AT_FDCWD, (dir / "branch/new").c_str(), times, 0), 0);
            EXPECT_EQ(std::rename((dir / "branch/new").c_str(), (dir / "branch/f.fnt").c_str()), 0);
        });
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

// ---- the exchange, and the ways without it ----

// The mend takes the font's name by an exchange of the two names, so that the name is never
// free; what then stands under the temporary name must be the very file that was read, or it
// gets its name back. (A build without renameat2 has no exchange.)
#if CHARWELD_HAVE_RENAMEAT2
TEST(SameNameReplacement, TheMendTakesTheFontsNameByAnExchangeThatIsProven)
{
    struct Case {
        const char* what;
        std::vector<Fault> faults;
        std::string lines;                            // after the progress line, %s the font's name
        std::function<std::string(InProcess&)> font;  // what the font's name holds after
        std::function<std::optional<std::string>(InProcess&)> left;  // what TEMP.#$% holds after
    };
    auto other = [](InProcess&) { return std::string("the user's new version"); };
    auto replace = [](InProcess& mend) {
        mend.dir.write("new", "the user's new version");
        EXPECT_EQ(std::rename((mend.dir / "new").c_str(), mend.source_path.c_str()), 0);
    };
    auto mended_font = [](InProcess& mend) { return mended(mend.source); };
    auto old_font = [](InProcess& mend) { return mend.source; };
    auto nothing = [](InProcess&) -> std::optional<std::string> { return std::nullopt; };
    std::vector<Case> cases = {
        {"the exchange is made and the font removed", {}, "", mended_font, nothing},
        {"the exchange is refused by the device", {{.call = Call::rename_exchange, .error = EIO}},
            "deleted renamed", old_font, nothing},
        {"the font is replaced just before the exchange: the replacement gets its name back",
            {{.call = Call::rename_exchange, .nth = 1, .error = 0, .action = nullptr}}, "deleted renamed",
            other, nothing},
        {"the font, under the temporary name, cannot be removed",
            {{.call = Call::unlink, .on = temporary.c_str(), .error = EACCES, .persistent = true}}, "left",
            mended_font, [](InProcess& mend) -> std::optional<std::string> { return mend.source; }},
        {"the replacement cannot get its name back: it stays under the temporary name",
            {{.call = Call::rename_exchange, .nth = 1, .error = 0, .action = nullptr},
                {.call = Call::rename_exchange, .nth = 2, .error = EIO}},
            "left", mended_font,
            [](InProcess&) -> std::optional<std::string> { return std::string("the user's new version"); }},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        InProcess mend(5000, true);
        for (Fault& fault : c.faults)
            if (fault.call == Call::rename_exchange && fault.error == 0)
                fault.action = [&] { replace(mend); };
        mend.run(c.faults);
        std::string name = upper_case(mend.destination_path);
        std::string lines = mend.progress();
        if (c.lines.find("deleted") != std::string::npos)
            lines += cannot_delete_line(name);
        if (c.lines.find("renamed") != std::string::npos)
            lines += cannot_rename_line(name);
        if (c.lines.find("left") != std::string::npos)
            lines += cannot_delete_line(temporary);
        EXPECT_EQ(mend.system.output, lines);
        EXPECT_TRUE(mend.dir.read("s") == c.font(mend))
            << "the font's name holds " << mend.dir.read("s").value_or("nothing").size() << " bytes";
        EXPECT_TRUE(mend.dir.read(temporary) == c.left(mend));
    }
}
#endif

TEST(SameNameReplacement, WithoutRenameNoReplaceALinkTakesItsPlace)
{
    // In the current directory the link gives the font its name; from another one it first
    // takes the mend into the font's directory.
    for (const std::string fonts : {"", "fonts"}) {
        SCOPED_TRACE(fonts.empty() ? "the font in the current directory" : "the font below it");
        InProcess mend(5000, true, fonts);
        mend.run(
            {no_exchange, {.call = Call::rename_noreplace, .nth = 1, .error = EINVAL, .persistent = true}});
        EXPECT_EQ(mend.system.output, mend.progress());
        EXPECT_TRUE(mend.dir.read(mend.font) == mended(mend.source));
        EXPECT_FALSE(mend.dir.read(temporary));
        EXPECT_FALSE(mend.dir.read("fonts/" + temporary));
        EXPECT_EQ(mend.system.count(Call::link), fonts.empty() ? 1 : 2);
        EXPECT_EQ(mend.system.count(Call::rename), 0);
    }
}

// The link done, the font is mended under its name, and the rename counts as made. The
// temporary file's name, were it left as a second link, would have the next run in the
// directory refused: it is taken away once more, and where it still stays, it is told.
TEST(SameNameReplacement, ATemporaryNameLeftAfterTheLinkIsRemovedAgainOrTold)
{
    // The unlink of the temporary file's name, after the font's.
    for (bool persistent : {false, true}) {
        SCOPED_TRACE(persistent ? "refused every time" : "refused once");
        InProcess mend(5000, true);
        mend.run({no_exchange, {.call = Call::rename_noreplace, .nth = 1, .error = EINVAL},
            {.call = Call::unlink, .on = temporary.c_str(), .error = EACCES, .persistent = persistent}});
        EXPECT_EQ(mend.system.output, mend.progress() + (persistent ? cannot_delete_line(temporary) : ""));
        EXPECT_TRUE(mend.dir.read("s") == mended(mend.source));
        EXPECT_EQ(mend.system.count(Call::unlink), 3);
        if (persistent) {
            EXPECT_TRUE(mend.dir.read(temporary) == mended(mend.source));
        } else {
            EXPECT_FALSE(mend.dir.read(temporary));
        }
    }
}

TEST(SameNameReplacement, WithoutLinksEitherAPlainRenameFollowsALookForTheName)
{
    for (const std::string fonts : {"", "fonts"}) {
        SCOPED_TRACE(fonts.empty() ? "the font in the current directory" : "the font below it");
        InProcess mend(5000, true, fonts);
        mend.run(
            {no_exchange, {.call = Call::rename_noreplace, .nth = 1, .error = ENOSYS, .persistent = true},
                {.call = Call::link, .nth = 1, .error = EPERM, .persistent = true}});
        EXPECT_EQ(mend.system.output, mend.progress());
        EXPECT_TRUE(mend.dir.read(mend.font) == mended(mend.source));
        EXPECT_FALSE(mend.dir.read(temporary));
        EXPECT_EQ(mend.system.count(Call::rename), fonts.empty() ? 1 : 2);
    }
}

TEST(SameNameReplacement, NoFallbackReplacesAFileThatIsStillThere)
{
    // The delete fails, so the name is still taken when the rename comes; the mend then goes.
    for (int link_error : {EEXIST, EPERM}) {
        InProcess mend(5000, true);
        mend.run({no_exchange, {.call = Call::unlink, .nth = 1, .error = EACCES},
            {.call = Call::rename_noreplace, .nth = 1, .error = EINVAL},
            {.call = Call::link, .nth = 1, .error = link_error}});
        EXPECT_EQ(mend.system.output, kept_output(mend.destination_path));
        EXPECT_EQ(mend.dir.read("s"), mend.source);
        EXPECT_FALSE(mend.dir.read(temporary));
        EXPECT_EQ(mend.system.count(Call::rename), 0);
    }
}

// Deleted, the font cannot take its mend's name: the mend, its only copy now, stays in the
// font's directory under the temporary name, and the run says so.
TEST(SameNameReplacement, AFailedRenameAfterTheDeleteLeavesTheMendInTheFontsDirectory)
{
    InProcess mend(5000, true, "fonts");
    // The rename onto the font's name, after the move into its directory.
    mend.run({no_exchange, {.call = Call::rename_noreplace, .on = "/s", .error = EIO}});
    EXPECT_EQ(mend.system.output, mend.progress() + cannot_rename_line(upper_case(mend.destination_path)));
    EXPECT_FALSE(mend.dir.read(mend.font));
    EXPECT_FALSE(mend.dir.read(temporary));
    EXPECT_TRUE(mend.dir.read("fonts/" + temporary) == mended(mend.source));
}

// strace stands in for a file system that has neither the exchange of two names nor the rename
// that never replaces (as mergerfs, or a build without renameat2), and for a kill at the worst
// moment there: the font deleted, its mend not yet renamed (by a link). From another directory
// the first link took the mend into the font's, and the second is the one killed.
TEST(SameNameReplacement, KilledBetweenTheDeleteAndTheRenameTheMendSurvivesTheNextRun)
{
    ASSERT_TRUE(have_strace()) << "needs strace (Debian: apt-get install strace)";
    for (const std::string fonts : {"", "fonts/"}) {
        SCOPED_TRACE(fonts.empty() ? "the font in the current directory" : "the font below it");
        TempDir dir;
        if (!fonts.empty())
            dir.make_directory("fonts");
        dir.write(fonts + "f", font);
        dir.write(fonts + "g", font);
        std::string when = fonts.empty() ? "1" : "2";
        run_program(under_strace_for(60,
                        {"-e", "inject=renameat2:error=EINVAL", "-e",
                            "inject=link,linkat,rename:signal=SIGKILL:when=" + when, binary, fonts + "f",
                            fonts + "f"}),
            {.directory = dir.path()});
        ASSERT_FALSE(dir.read(fonts + "f")) << "the run was not killed between its delete and its rename";
        ASSERT_TRUE(dir.read(fonts + temporary) == mended(font));
        // The next run in the same directory, for another font, finds the name taken.
        Outcome next = run_charweld({fonts + "g", fonts + "g"}, {.directory = dir.path()});
        EXPECT_EQ(next.output,
            fonts.empty() ? progress_output("G", "G") + report("Path/File access error", "0110")
                          : kept_output(fonts + "g"));
        EXPECT_TRUE(dir.read(fonts + temporary) == mended(font)) << "the only copy of the font was cut";
        EXPECT_EQ(dir.read(fonts + "g"), font);
    }
}

// ---- a link is kept, and the file it designates mended ----

TEST(SameNameReplacement, ASymbolicLinkStaysAndItsTargetIsMended)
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

// ---- killed at any instant ----

// A kill at any instant leaves the old font or its whole mend under the font's name, never the
// name empty: the mend takes it by an exchange of the two names. (A build without renameat2
// deletes the font and renames the mend: a kill in between leaves the whole mend aside.) A
// temporary file left holds a part of the mend, or after the exchange the old font.
TEST(SameNameReplacement, KilledAtAnyInstantTheFontsNameIsNeverEmpty)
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
TEST(SameNameReplacement, AnotherUserPollingForTheFontsNameNeverTakesIt)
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
        // The font is made aside and renamed over the name: a file the other user made there
        // while it was free (before the first round, or after a round that left the name free)
        // is replaced whole, and a write of theirs that comes late goes to that file, not into
        // the font.
        dir.write("share/font.new", large, 0600);
        ASSERT_EQ(chown((dir / "share/font.new").c_str(), 65534, 65534), 0);
        ASSERT_EQ(rename((dir / "share/font.new").c_str(), (dir / "share/a.fnt").c_str()), 0);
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
TEST(SameNameReplacement, ADirectorySwappedForALinkDuringTheRunSteersNothing)
{
    CHARWELD_NEEDS_ROOT("mend a font of user 65534 as root, from a directory only root may write");
    ASSERT_TRUE(have_strace()) << "needs strace (Debian: apt-get install strace)";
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
        // The directory is swapped while the run waits at its sync.
        auto [run, whole] = held_at_its_sync(here, c.name, here + "/" + temporary, font, [&] {
            EXPECT_EQ(std::rename((dir / c.swapped).c_str(), (dir / (c.swapped + ".real")).c_str()), 0);
            EXPECT_EQ(symlink((dir / "victim").c_str(), (dir / c.swapped).c_str()), 0);
        });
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
TEST(SameNameReplacement, AnotherUsersFontIsNeverTaken)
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
        EXPECT_EQ(run.output, kept_output("b.fnt"));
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
