// Hostile inputs, from outside: pipes and FIFOs that never end or never open, files that say
// they are empty, files planted by another user, console text aimed at the font itself.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"

namespace charweld::test {
namespace {

TEST(Hostile, ATemporaryFilePlantedByAnotherUserIsRefused)
{
    CHARWELD_NEEDS_ROOT("plant a file as another user (65534)");
    TempDir dir;
    dir.make_directory("shared", 01777);
    const std::string source = pattern(5000, 7);
    dir.write("shared/f.fnt", source);
    // Another user plants a file open to all under the temporary name.
    Outcome planted = run_program({"sh", "-c", "umask 0; printf planted > 'TEMP.#$%'"},
        {.directory = dir / "shared", .unprivileged = true});
    ASSERT_EQ(planted.status, 0);
    struct stat before { };
    ASSERT_EQ(stat((dir / ("shared/" + temporary)).c_str(), &before), 0);
    ASSERT_NE(before.st_uid, geteuid());

    Outcome run = run_charweld({"f.fnt", "f.fnt"}, {.directory = dir / "shared"});
    EXPECT_EQ(run.output, progress_output("F.FNT", "F.FNT") + report("Path/File access error", "0110"));
    EXPECT_EQ(dir.read("shared/f.fnt"), source);
    EXPECT_EQ(dir.read("shared/" + temporary), "planted");
    struct stat after { };
    ASSERT_EQ(stat((dir / "shared/f.fnt").c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, geteuid()) << "the font changed hands";
}

TEST(Hostile, ASameNameMendKeepsTheFontsPermissionsOwnerAndGroup)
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

TEST(Hostile, TheSecondNameMayNotBeTheTemporaryFile)
{
    TempDir dir;
    const std::string font = pattern(3000, 11);
    dir.write("temp.#$%", font);
    Outcome run = run_charweld({"temp.#$%", temporary}, {.directory = dir.path()});
    EXPECT_EQ(run.output, progress_output(temporary, temporary) + report("File already open", "0110"));
    EXPECT_EQ(dir.read("temp.#$%"), font);
    EXPECT_FALSE(dir.read(temporary)) << "refused before the temporary file was made";

    // The same file under another name: the second name a link to the temporary file.
    TempDir linked;
    linked.write("alias", font);
    ASSERT_EQ(symlink(temporary.c_str(), (linked / "ALIAS").c_str()), 0);
    Outcome through_link = run_charweld({"alias", "ALIAS"}, {.directory = linked.path()});
    EXPECT_EQ(through_link.output, progress_output("ALIAS", "ALIAS") + report("File already open", "0110"));
    EXPECT_EQ(linked.read("alias"), font);
    EXPECT_FALSE(linked.read(temporary)) << "the temporary file just made is left";
}

}  // namespace
}  // namespace charweld::test
