// File systems a test mounts itself, in a mount namespace of its own (private_mounts), so that
// they go with it: a tmpfs on a directory of the test's, and FUSE and network mounts served by
// daemons the test starts (sshfs to an sshd of its own on the loopback, unionfs-fuse, mergerfs).
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

namespace charweld::test {

// A tmpfs of the test's own on "m" in `dir_`, mounted with the options a test gives it and made
// read-only on demand.
class OwnTmpfs : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(private_mounts(), "");
        dir_.make_directory("m");
    }
    // A read-only bind mount lies over the tmpfs: every mount on "m" goes, or the directory
    // cannot be removed.
    void TearDown() override
    {
        while (umount2((dir_ / "m").c_str(), MNT_DETACH) == 0) { }
    }

    void mount_tmpfs(const std::string& options)
    {
        ASSERT_EQ(mount("tmpfs", (dir_ / "m").c_str(), "tmpfs", 0, options.c_str()), 0) << strerror(errno);
        chmod((dir_ / "m").c_str(), 0777);
    }
    void make_read_only()
    {
        std::string target = dir_ / "m";
        ASSERT_EQ(mount(target.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0);
        ASSERT_EQ(mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    }

    TempDir dir_;
};

// ---- FUSE and network mounts ----

// The font the tests put on the server side of a FUSE mount, the directory beneath it.
inline const std::string served_font = pattern(300000, 51);

// Waits until `check` holds, for at most `limit` (scaled for slow builds).
inline bool eventually(
    const std::function<bool()>& check, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    for (auto until = std::chrono::steady_clock::now() + scaled(limit);
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(10)))
        if (check())
            return true;
    return check();
}

inline bool is_mount_point(const std::string& path)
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
        static_cast<void>(daemon_.ended_within(std::chrono::seconds(5)));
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
        if (!eventually([&] { return accepts(); }, std::chrono::seconds(10)))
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

}  // namespace charweld::test
