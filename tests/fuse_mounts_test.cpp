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
#include "os/posix/features.h"

namespace charweld::test {
namespace {

using namespace std::chrono_literals;

const std::string font = pattern(300000, 51);

// Waits until `check` holds, for at most `limit`.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = 20s)
{
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(10ms))
        if (check())
            return true;
    return check();
}

bool is_mount_point(const std::string& path)
{
    struct stat here {
    }, above{};
    return stat(path.c_str(), &here) == 0 && stat((path + "/..").c_str(), &above) == 0 &&
        here.st_dev != above.st_dev;
}

// A FUSE file system's daemon in the foreground, mounted on `target` for the object's life.
class FuseMount {
public:
    FuseMount(const std::vector<std::string>& command, std::string target)
        : target_(std::move(target)), daemon_(command, "/")
    {
        mounted_ = eventually([&] { return is_mount_point(target_); });
    }
    ~FuseMount()
    {
        umount2(target_.c_str(), MNT_DETACH);
        static_cast<void>(daemon_.ended_within(5s));
    }
    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;

    [[nodiscard]] bool mounted() const { return mounted_; }

private:
    std::string target_;
    Background daemon_;
    bool mounted_ = false;
};

// An sshd of the test's own, on the loopback only, that lets the test's key in (as root, or as
// another user): its keys and its configuration in `dir`. It needs the private mount namespace,
// where it gets a /run of its own.
class SshServer {
public:
    explicit SshServer(const TempDir& dir) : dir_(dir)
    {
        port_ = free_port();
        for (const char* key : {"host", "client"})
            if (run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir / key}, {}).status != 0)
                failure_ = "cannot make keys (Debian: apt-get install openssh-client)";
        if (!failure_.empty())
            return;
        dir.write("authorized_keys", read_file(dir / "client.pub").value_or(""));
        dir.write("sshd_config",
            "ListenAddress 127.0.0.1\nPort " + std::to_string(port_) + "\nHostKey " + dir / "host" +
                "\nAuthorizedKeysFile " + dir / "authorized_keys" +
                "\nPermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\nPidFile none\n"
                "Subsystem sftp internal-sftp\nLogLevel FATAL\n");
        // Its privilege separation directory, in a /run that only this namespace sees.
        if (mount("tmpfs", "/run", "tmpfs", 0, "size=1m,mode=0755") != 0 || mkdir("/run/sshd", 0755) != 0) {
            failure_ = std::string("cannot give sshd a /run of its own: ") + std::strerror(errno);
            return;
        }
        daemon_.emplace(
            std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", dir / "sshd_config"}, "/");
        if (!eventually([&] { return accepts(); }, 10s))
            failure_ = "sshd does not answer (Debian: apt-get install openssh-server)";
    }
    ~SshServer()
    {
        daemon_.reset();
        umount2("/run", MNT_DETACH);
    }
    SshServer(const SshServer&) = delete;
    SshServer& operator=(const SshServer&) = delete;

    [[nodiscard]] const std::string& failure() const { return failure_; }

    // sshfs of the server's `directory` on `target`, logged in as `user`.
    [[nodiscard]] std::vector<std::string> sshfs(
        const std::string& user, const std::string& directory, const std::string& target) const
    {
        return {"sshfs", "-f", "-o",
            "ssh_command=ssh -F /dev/null -o LogLevel=ERROR,IdentityFile=" + dir_ / "client" +
                ",StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes,port=" +
                std::to_string(port_),
            user + "@127.0.0.1:" + directory, target};
    }

private:
    static int free_port()
    {
        int listening = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        bool bound = bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            getsockname(listening, reinterpret_cast<sockaddr*>(&address), &size) == 0;
        close(listening);
        return bound ? ntohs(address.sin_port) : 0;
    }
    [[nodiscard]] bool accepts() const
    {
        int connection = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool answered = connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(connection);
        return answered;
    }

    const TempDir& dir_;
    int port_ = 0;
    std::optional<Background> daemon_;
    std::string failure_;
};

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
            dir.write("server/" + name, font);
            ASSERT_EQ(run_program({"setfacl", "-m", "u:65534:-", on_server}, {}).status, 0);
            std::string allowed = listing(on_server);
            Outcome run = run_charweld({name, name}, {.directory = dir / "mnt"});
            EXPECT_EQ(run.output, kept_output(name));
            EXPECT_EQ(dir.read("server/" + name), font);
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
    const std::string good = mended(font);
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
        dir.write(here + "a.fnt", font);
        dir.write(here + "b.fnt", font);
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
        EXPECT_TRUE(dir.read(here + "a.fnt") == (CHARWELD_HAVE_XATTR ? font : mended(font)));
        EXPECT_EQ(dir.read(here + "b.fnt"), font);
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
    dir.write("server/f.fnt", font);
    ASSERT_EQ(chown((dir / "server/f.fnt").c_str(), 65534, 65534), 0);
    SshServer server(dir);
    ASSERT_EQ(server.failure(), "");
    FuseMount mounted(server.sshfs("nobody", dir / "server", dir / "mnt"), dir / "mnt");
    ASSERT_TRUE(mounted.mounted()) << "cannot mount sshfs as nobody";
    Outcome run = run_charweld({"f.fnt", "f.fnt"}, {.directory = dir / "mnt"});
    EXPECT_EQ(run.output, CHARWELD_HAVE_XATTR ? kept_output("f.fnt") : progress_output("F.FNT", "F.FNT"));
    EXPECT_TRUE(dir.read("server/f.fnt") == (CHARWELD_HAVE_XATTR ? font : mended(font)));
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
    dir.write("one/root.fnt", font);
    dir.write("two/both/b.fnt", font);
    dir.write("two/only/o.fnt", font);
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
        EXPECT_TRUE(dir.read("mnt/" + c.name) == (c.mends ? mended(font) : font));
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
    dir.write("branch/f.fnt", font);
    const std::string other = pattern(font.size(), 52);
    Outcome run;
    std::thread mend([&] {
        run = run_program({"timeout", "-k", "5", "60", "strace", "-o", "/dev/null", "-e",
                              "inject=fsync:delay_enter=2000000:when=1", binary, "f.fnt", "f.fnt"},
            {.directory = dir / "mnt"});
    });
    bool whole = eventually([&] { return dir.read("branch/" + temporary) == mended(font); });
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
    dir.write("branch/g.fnt", font);
    struct stat cached { };
    ASSERT_EQ(stat((dir / "mnt/g.fnt").c_str(), &cached), 0);
    const std::string shorter = pattern(4000, 53);
    dir.write("branch/g.fnt", shorter);
    ASSERT_EQ(stat((dir / "mnt/g.fnt").c_str(), &cached), 0);
    ASSERT_EQ(cached.st_size, static_cast<off_t>(font.size()))
        << "the mount does not keep the size it cached";
    // The font ends before the size the mount told at its opening: the mend fails there.
    Outcome stale = run_charweld({"g.fnt", "g.fnt"}, {.directory = dir / "mnt"});
    EXPECT_EQ(stale.output, progress_output("G.FNT", "G.FNT") + report("Device I/O error", "0140"));
    EXPECT_EQ(dir.read("branch/g.fnt"), shorter);
    EXPECT_FALSE(dir.read("branch/" + temporary));
}

}  // namespace
}  // namespace charweld::test
