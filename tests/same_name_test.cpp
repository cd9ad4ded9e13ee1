// The same-name mend until its mend is whole: which runs are same-name mends and what they refuse
// before anything is written, TEMP.#$% made new and private in the current directory, what
// stands under that name judged (another run's, in use or not, or no plain file), other runs and
// other mounts of the directory, and what a failed, broken or killed run leaves there. How the
// whole mend then takes the font's name is in same_name_replacement_test.cpp.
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
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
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

// ---- which runs are same-name mends ----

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
            .output = kept_output("locked/a.fnt"),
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
            .output = kept_output("FONT.FNT"),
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

TEST(SameName, TheSecondNameMayNotBeTheTemporaryFile)
{
    TempDir dir;
    const std::string original = pattern(3000, 11);
    dir.write("temp.#$%", original);
    Outcome run = run_charweld({"temp.#$%", temporary}, {.directory = dir.path()});
    EXPECT_EQ(run.output, progress_output(temporary, temporary) + report("File already open", "0110"));
    EXPECT_EQ(dir.read("temp.#$%"), original);
    EXPECT_FALSE(dir.read(temporary)) << "refused before the temporary file was made";

    // The same file under another name: the second name a link to the temporary file.
    TempDir linked;
    linked.write("alias", original);
    ASSERT_EQ(symlink(temporary.c_str(), (linked / "ALIAS").c_str()), 0);
    Outcome through_link = run_charweld({"alias", "ALIAS"}, {.directory = linked.path()});
    EXPECT_EQ(through_link.output, progress_output("ALIAS", "ALIAS") + report("File already open", "0110"));
    EXPECT_EQ(linked.read("alias"), original);
    EXPECT_FALSE(linked.read(temporary)) << "the temporary file just made is left";
}

// ---- the temporary file made new ----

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

// Refused before the temporary file is made, or once it is: the run leaves none behind.
TEST(SameName, ARefusalAtTheOpeningLeavesNoTemporaryFile)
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
        // Standard output's and the font's stat come first.
        {"no stat of the new file", {.call = Call::fstat, .on = temporary.c_str(), .error = EIO},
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

TEST(SameName, ATemporaryFilePlantedByAnotherUserIsRefused)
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

// A temporary name that is taken is judged by what is seen under it, look by look. Gone by the
// time it is looked at, it was another run's that has just been renamed to its font: the name is
// tried again, and the font mended. Become another file, it was another run's in use (70), and
// so is one that run holds; there and refused to the look, it is not known to be in use (75),
// nor is a plain file with bytes that nobody holds, nor one that cannot be seen though the name
// is taken (wine hides a link that leads nowhere).
TEST(SameName, ATakenTemporaryNameIsJudgedByWhatIsSeenUnderIt)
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

// Two mounts of one server directory: a lock on one does not reach the other. A run on the
// second finds the first run's temporary file, just made or being written, and leaves it alone.
TEST(SameName, TwoMountsOfOneDirectoryNeverShareATemporaryFile)
{
    CHARWELD_NEEDS_ROOT("mount sshfs twice from an sshd of its own (FUSE)");
    ASSERT_TRUE(have_strace()) << "needs strace (Debian: apt-get install strace)";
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
        Background first(under_strace_for(60,
                             {"-e",
                                 std::string("inject=") + moment.held_at + ":delay_enter=" +
                                     std::to_string(3000000 * timeout_factor) + ":when=" + moment.nth,
                                 binary, "a.fnt", "a.fnt"}),
            dir / (std::string("one/") + moment.held_at));
        ASSERT_TRUE(eventually([&] { return moment.reached(dir.read(here + temporary)); }))
            << "the first run did not get so far";
        Outcome second =
            run_charweld({"b.fnt", "b.fnt"}, {.directory = dir / (std::string("two/") + moment.held_at)});
        EXPECT_EQ(second.output, progress_output("B.FNT", "B.FNT") + report(moment.refusal, "0110"));
        EXPECT_TRUE(moment.reached(dir.read(here + temporary))) << "the second run touched the first's";
        EXPECT_TRUE(first.ended_within(scaled(30s)));
        // sshfs shows no attributes: the first run keeps its font too, and removes its mend.
        EXPECT_TRUE(dir.read(here + "a.fnt") == (CHARWELD_HAVE_XATTR ? served_font : mended(served_font)));
        EXPECT_EQ(dir.read(here + "b.fnt"), served_font);
        EXPECT_FALSE(dir.read(here + temporary));
    }
}

// Logged in as another user, root finds the file it has just made owned by that user: it is its
// own all the same, because it made it, and it is removed with the run.
TEST(SameName, AMountThatMapsTheUserToAnotherLeavesNoTemporaryFile)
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

// ---- private from the first byte ----

// A same-name run of `name` in `directory` whose copy is slowed by strace, so that it lasts.
std::vector<std::string> slowed_run(const std::string& name)
{
    return under_strace_for(
        120, {"-f", "-e", "inject=splice,copy_file_range,write:delay_exit=5000", binary, name, name});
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
    ASSERT_TRUE(have_strace()) << "needs strace (Debian: apt-get install strace)";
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
    EXPECT_TRUE(run.ended_within(scaled(std::chrono::seconds(100)))) << "the run did not end";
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
    ASSERT_TRUE(have_strace()) << "needs strace (Debian: apt-get install strace)";
    TempDir dir;
    write_large_font(dir, "f.fnt", 0644);
    ASSERT_EQ(run_program({"setfacl", "-d", "-m", "u:65534:rw", dir.path()}, {}).status, 0)
        << "needs setfacl (Debian: apt-get install acl)";
    Background run(slowed_run("f.fnt"), dir.path());
    bool copying = false;
    for (int i = 0; i < 4000 * timeout_factor && !copying; ++i) {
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

// ---- a failed run leaves no temporary file ----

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

// A font that ends before the size it had at its opening (truncated on a network mount, say, or
// behind a stale cache) fails the mend before anything is deleted: the font stays, and its part of a
// mend goes.
TEST(SameName, AFontThatDeliversLessThanItsSizeFailsAndStays)
{
    InProcess mend(5000, true);
    mend.run({{.call = Call::read, .nth = first_tail_read, .error = 0, .deliver_nothing = true}});
    EXPECT_EQ(mend.system.output, mend.progress() + report("Device I/O error", "0140"));
    EXPECT_TRUE(mend.dir.read(mend.font) == mend.source) << "the font changed";
    EXPECT_FALSE(mend.dir.read(temporary));
}

TEST(SameName, ABreakDuringTheCopyLeavesTheSourceAndDeletesNothing)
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
