// Faults that no real file gives on demand, injected through the seam into an in-process run.
// The first fault of the list that matches a call is the one applied.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>

#include "in_process.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace charweld::test {
namespace {

// ---- the same-name mend ----

// A file system that cannot exchange two names (FUSE, NFS, an older kernel): the font is deleted
// and the mend renamed to its name.
const Fault no_exchange = {.call = Call::rename_exchange, .error = EINVAL, .persistent = true};

TEST(SeamSameName, AFailedSyncOfTheTemporaryFileDeletesNothing)
{
    InProcess mend(5000, true);
    mend.run({{.call = Call::fsync, .nth = 1, .error = EIO}});
    EXPECT_EQ(mend.system.output, mend.progress() + report("Device I/O error", "0190"));
    EXPECT_EQ(mend.dir.read("s"), mend.source);
    // The copy that may not be on the disk goes with the run; the font is as it was.
    EXPECT_FALSE(mend.dir.read(temporary));
    EXPECT_EQ(mend.system.count(Call::unlink), 1);
}

// Refused before the temporary file is made, or once it is: the run leaves none behind.
TEST(SeamSameName, ARefusalAtTheOpeningLeavesNoTemporaryFile)
{
    struct Case {
        const char* what;
        Fault fault;
        const char* message;
    };
    const Case cases[] = {
        {"no descriptor to hold the font", {.call = Call::dup, .on = "/s", .error = EMFILE},
            "Too many files"},
        {"no room for the temporary file", {.call = Call::open, .on = temporary.c_str(), .error = ENOSPC},
            "Too many files"},
        // The name was there at the creation and is gone, so it is tried again, and there
        // again, though it cannot be seen.
        {"the temporary name taken, then gone, twice",
            {.call = Call::open, .on = temporary.c_str(), .error = EEXIST, .persistent = true},
            "Path/File access error"},
        {"no descriptor to write it", {.call = Call::dup, .on = temporary.c_str(), .error = EMFILE},
            "Too many files"},
        // Standard output's and the font's examination come first.
        {"the new file cannot be examined", {.call = Call::fstat, .on = temporary.c_str(), .error = EIO},
            "Device I/O error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InProcess mend(5000, true);
        mend.run({c.fault});
        EXPECT_EQ(mend.system.output, mend.progress() + report(c.message, "0110"));
        EXPECT_EQ(mend.dir.read("s"), mend.source);
        EXPECT_FALSE(mend.dir.read(temporary));
    }
}

// The font stays as it was, and its mend goes with the run, wherever the mend cannot be shown
// to reach the font's name, cannot be given what the font allows, or the font has changed since
// it was opened.
TEST(SeamSameName, NothingIsDeletedThatTheMendCannotSafelyReplace)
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
        std::string name = upper_case(mend.destination_path);
        EXPECT_EQ(mend.system.output, mend.progress() + cannot_delete_line(name) + cannot_rename_line(name));
        EXPECT_TRUE(mend.dir.read(mend.font) == after) << "the font changed";
        EXPECT_FALSE(mend.dir.read(temporary));
        EXPECT_FALSE(mend.dir.read("fonts/" + temporary));
    }
}

// A temporary name that is taken is judged by what is seen under it, look by look. Gone by the
// time it is looked at, it was another run's that has just been renamed to its font: the name is
// tried again, and the font mended. Become another file, it was another run's in use (70), and
// so is one that run holds; there and refused to the look, it is not known to be in use (75),
// nor is a plain file with bytes that nobody holds, nor one that cannot be seen though the name
// is taken (wine hides a link that leads nowhere).
TEST(SeamSameName, ATakenTemporaryNameIsJudgedByWhatIsSeenUnderIt)
{
    const char* on = temporary.c_str();
    enum class Then { stays, goes, replaced };
    struct Case {
        const char* what;
        Fault fault;
        const char* message;      // nullptr: the font is mended
        Then then = Then::stays;  // what the fault's call finds under the name first
    };
    const Case cases[] = {
        {"a leftover that nobody holds", {.call = Call::read, .on = "/nothing"}, "Path/File access error"},
        {"gone at the first look", {.call = Call::statx, .on = on, .error = 0}, nullptr, Then::goes},
        {"refused to the first look", {.call = Call::statx, .on = on, .error = EACCES},
            "Path/File access error"},
        {"gone when opened to ask for its lock", {.call = Call::open, .on = on, .nth = 2, .error = 0},
            nullptr, Then::goes},
        {"refused when opened to ask for its lock", {.call = Call::open, .on = on, .nth = 2, .error = EACCES},
            "Path/File access error"},
        {"held by another run", {.call = Call::flock, .on = on, .error = EWOULDBLOCK}, "Permission denied"},
        {"gone at the second look", {.call = Call::statx, .on = on, .nth = 2, .error = 0}, nullptr,
            Then::goes},
        {"another file at the second look", {.call = Call::statx, .on = on, .nth = 2, .error = 0},
            "Permission denied", Then::replaced},
        {"never seen, though the name is taken",
            {.call = Call::statx, .on = on, .error = ENOENT, .persistent = true}, "Path/File access error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InProcess mend(5000, true);
        mend.dir.write(temporary, "left over");
        Fault fault = c.fault;
        if (c.then != Then::stays)
            fault.action = [&] {
                if (c.then == Then::replaced)
                    mend.dir.write("other", "another run's mend");
                EXPECT_EQ(std::rename((mend.dir / (c.then == Then::replaced ? "other" : temporary)).c_str(),
                              (mend.dir / (c.then == Then::replaced ? temporary : "renamed")).c_str()),
                    0);
            };
        mend.run({fault});
        if (c.message == nullptr) {
            EXPECT_EQ(mend.system.output, mend.progress());
            EXPECT_TRUE(mend.dir.read("s") == mended(mend.source));
            EXPECT_FALSE(mend.dir.read(temporary));
            continue;
        }
        EXPECT_EQ(mend.system.output, mend.progress() + report(c.message, "0110"));
        EXPECT_EQ(mend.dir.read("s"), mend.source);
        EXPECT_EQ(mend.dir.read(temporary), c.then == Then::replaced ? "another run's mend" : "left over");
    }
}

// Another user's font is never taken: where the mend cannot be given the font's owner or its
// group (a user who is neither root nor a member of the group), it would not be the font's,
// and the font stays.
TEST(SeamSameName, AnOwnerOrAGroupTheRunCannotGiveKeepsTheFont)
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
        std::string name = upper_case(mend.destination_path);
        EXPECT_EQ(mend.system.output, mend.progress() + cannot_delete_line(name) + cannot_rename_line(name));
        EXPECT_EQ(mend.dir.read("s"), mend.source);
        struct stat font { };
        ASSERT_EQ(stat(mend.source_path.c_str(), &font), 0);
        EXPECT_EQ(font.st_uid, c.owner);
        EXPECT_EQ(font.st_gid, c.group);
        EXPECT_FALSE(mend.dir.read(temporary));
    }
}

// The mend takes the font's name by an exchange of the two names, so that the name is never
// free; what then stands under the temporary name must be the very file that was read, or it
// gets its name back. (A build without renameat2 has no exchange.)
#if CHARWELD_HAVE_RENAMEAT2
TEST(SeamSameName, TheMendTakesTheFontsNameByAnExchangeThatIsProven)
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

// A font that ends before the size it had at its opening (cut on a network mount, say, or behind
// a stale cache) fails the mend before anything is deleted: the font stays, and its part of a
// mend goes.
TEST(SeamSameName, AFontThatDeliversLessThanItsSizeFailsAndStays)
{
    InProcess mend(5000, true);
    mend.run({{.call = Call::read, .nth = first_tail_read, .error = 0, .deliver_nothing = true}});
    EXPECT_EQ(mend.system.output, mend.progress() + report("Device I/O error", "0140"));
    EXPECT_TRUE(mend.dir.read(mend.font) == mend.source) << "the font changed";
    EXPECT_FALSE(mend.dir.read(temporary));
}

// What the font allows is read from the file that was read: a file put under the font's name
// while the run reads its attributes, open to all, lends the mend nothing, and is not deleted.
TEST(SeamSameName, WhatTheFontAllowsIsReadFromTheFileThatWasRead)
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
    std::string name = upper_case(mend.destination_path);
    EXPECT_EQ(mend.system.output, mend.progress() + cannot_delete_line(name) + cannot_rename_line(name));
    EXPECT_EQ(given, 0600U) << std::oct << given;
    EXPECT_EQ(mend.dir.read("s"), "open to all");
    EXPECT_FALSE(mend.dir.read(temporary));
}

#if CHARWELD_HAVE_XATTR
// The mend inherits an access list from a default one of its directory. It is removed at the
// making; where that is refused it goes at the replacement, and where it cannot go there either
// the mend would allow more than the font: the font stays.
TEST(SeamSameName, AnAccessListTheMendTookFromItsDirectoryGoesOrTheFontStays)
{
    for (bool persistent : {false, true}) {
        SCOPED_TRACE(persistent ? "refused every time" : "refused once");
        InProcess mend(5000, true);
        ASSERT_EQ(run_program({"setfacl", "-d", "-m", "u:65534:rw", mend.dir.path()}, {}).status, 0)
            << "needs setfacl (Debian: apt-get install acl)";
        mend.run({{.call = Call::remove_attribute, .nth = 1, .error = EIO, .persistent = persistent}});
        std::string name = upper_case(mend.destination_path);
        EXPECT_EQ(mend.system.output,
            mend.progress() + (persistent ? cannot_delete_line(name) + cannot_rename_line(name) : ""));
        EXPECT_TRUE(mend.dir.read("s") == (persistent ? mend.source : mended(mend.source)));
        EXPECT_EQ(getxattr(mend.source_path.c_str(), "system.posix_acl_access", nullptr, 0), -1)
            << "the font has an access list it did not have";
        EXPECT_FALSE(mend.dir.read(temporary));
    }
}
#endif

// Refusals that mean nothing for what the mend allows are no reason to keep the font.
TEST(SeamSameName, RefusalsThatMeanNothingAreNoReasonToKeepTheFont)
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

TEST(SeamSameName, WithoutRenameNoReplaceALinkTakesItsPlace)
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
TEST(SeamSameName, ATemporaryNameLeftAfterTheLinkIsRemovedAgainOrTold)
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

TEST(SeamSameName, WithoutLinksEitherAPlainRenameFollowsALookForTheName)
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

TEST(SeamSameName, NoFallbackReplacesAFileThatIsStillThere)
{
    // The delete fails, so the name is still taken when the rename comes; the mend then goes.
    for (int link_error : {EEXIST, EPERM}) {
        InProcess mend(5000, true);
        mend.run({no_exchange, {.call = Call::unlink, .nth = 1, .error = EACCES},
            {.call = Call::rename_noreplace, .nth = 1, .error = EINVAL},
            {.call = Call::link, .nth = 1, .error = link_error}});
        std::string name = upper_case(mend.destination_path);
        EXPECT_EQ(mend.system.output, mend.progress() + cannot_delete_line(name) + cannot_rename_line(name));
        EXPECT_EQ(mend.dir.read("s"), mend.source);
        EXPECT_FALSE(mend.dir.read(temporary));
        EXPECT_EQ(mend.system.count(Call::rename), 0);
    }
}

// Deleted, the font cannot take its mend's name: the mend, its only copy now, stays in the
// font's directory under the temporary name, and the run says so.
TEST(SeamSameName, AFailedRenameAfterTheDeleteLeavesTheMendInTheFontsDirectory)
{
    InProcess mend(5000, true, "fonts");
    // The rename onto the font's name, after the move into its directory.
    mend.run({no_exchange, {.call = Call::rename_noreplace, .on = "/s", .error = EIO}});
    EXPECT_EQ(mend.system.output, mend.progress() + cannot_rename_line(upper_case(mend.destination_path)));
    EXPECT_FALSE(mend.dir.read(mend.font));
    EXPECT_FALSE(mend.dir.read(temporary));
    EXPECT_TRUE(mend.dir.read("fonts/" + temporary) == mended(mend.source));
}

TEST(SeamSameName, ABreakDuringTheCopyLeavesTheSourceAndDeletesNothing)
{
    InProcess mend(large_size, true);
    mend.run(
        {{.call = Call::read, .nth = first_tail_read, .error = 0, .action = [] { std::raise(SIGINT); }}});
    EXPECT_EQ(mend.system.output, mend.progress() + "*Break*");
    EXPECT_EQ(mend.dir.read("s"), mend.source);
    EXPECT_FALSE(mend.dir.read(temporary)) << "the part of the mend is left behind";
    EXPECT_EQ(mend.system.count(Call::rename_noreplace), 0);
}

}  // namespace
}  // namespace charweld::test
