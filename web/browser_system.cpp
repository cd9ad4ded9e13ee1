// charweld in a browser's worker: the same run, mend and POSIX host as the command line, over a
// system whose files belong to the worker (web/worker.js): the font the user picked, and the
// files the mend writes. The directory is "/", and it holds just those files. The worker keeps
// the bytes; here are only the names, the descriptors and their positions. A tail the host
// copies is passed on as a slice of the source, so no font goes through memory in bulk. The
// worker's calls reach it through web/worker_imports.js, emscripten's library of them.
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include <fcntl.h>

#include "front/run.h"
#include "os/posix/posix_host.h"
#include "os/posix/system.h"

// The worker's side. A file is a number the worker gives; offsets and sizes are doubles (exact
// far beyond any font). Each call that moves bytes gives the count, or -1 when the browser
// could not read or keep them.
extern "C" {
int worker_create_file();
double worker_file_size(int file);
int worker_read_file(int file, double offset, char* into, std::size_t count);
int worker_write_file(int file, double offset, const char* bytes, std::size_t count);
int worker_copy_file(int from, double offset, int to, double to_offset, std::size_t count);
void worker_cut_file(int file, double length);
void worker_console_output(const char* bytes, std::size_t count);
}

namespace charweld::web {
namespace {

constexpr std::string_view directory = "/";

// A name in the one directory, written out in full; every directory is the one.
std::string full_name(const char* path)
{
    std::string name = path[0] == '/' ? std::string(path) : std::string(directory) + path;
    if (name.ends_with("/."))
        name.resize(name.size() - 1);
    return name;
}

class BrowserSystem final : public os::posix::System {
public:
    std::map<std::string, int> files;  // by full name

    // The one directory, or a file in it.
    os::Result<int> openat(int, const char* path, int flags, mode_t) override
    {
        std::string name = full_name(path);
        if (name == directory) {
            int fd = next_fd_++;
            open_[fd] = {no_file, 0};
            return {fd, 0};
        }
        auto file = files.find(name);
        if (file == files.end()) {
            if (!(flags & O_CREAT))
                return os::posix::failed(ENOENT);
            file = files.emplace(name, worker_create_file()).first;
        } else if ((flags & O_CREAT) && (flags & O_EXCL)) {
            return os::posix::failed(EEXIST);
        }
        int fd = next_fd_++;
        open_[fd] = {file->second, 0};
        return {fd, 0};
    }
    os::Result<std::size_t> read(int fd, void* buffer, std::size_t count) override
    {
        auto& [file, offset] = open_.at(fd);
        return moved(offset, worker_read_file(file, offset, static_cast<char*>(buffer), count));
    }
    os::Result<std::size_t> write(int fd, const void* buffer, std::size_t count) override
    {
        if (fd == 1) {
            worker_console_output(static_cast<const char*>(buffer), count);
            return {count, 0};
        }
        auto& [file, offset] = open_.at(fd);
        return moved(offset, worker_write_file(file, offset, static_cast<const char*>(buffer), count));
    }
    os::Result<std::size_t> copy_file_range(int from, int to, std::size_t count) override
    {
        auto& [source, source_offset] = open_.at(from);
        auto& [destination, destination_offset] = open_.at(to);
        int copied = worker_copy_file(source, source_offset, destination, destination_offset, count);
        if (copied > 0)
            destination_offset += static_cast<double>(copied);
        return moved(source_offset, copied);
    }
    os::Result<int> ftruncate(int fd, off_t length) override
    {
        worker_cut_file(open_.at(fd).first, static_cast<double>(length));
        return {0, 0};
    }
    os::Result<int> fsync(int) override { return {0, 0}; }
    os::Result<int> close(int fd) override
    {
        return open_.erase(fd) ? os::Result<int>{0, 0} : os::posix::failed(EBADF);
    }
    os::Result<struct stat> fstat(int fd) override
    {
        // The standard handles are the worker's console, outside the files.
        if (fd <= 2) {
            os::Result<struct stat> result;
            result.value.st_mode = S_IFCHR | 0620;
            return result;
        }
        return status_of(open_.at(fd).first);
    }
    os::Result<struct stat> fstatat(int, const char* path, int) override
    {
        std::string name = full_name(path);
        if (name == directory)
            return status_of(no_file);
        auto file = files.find(name);
        if (file == files.end())
            return {{}, ENOENT};
        return status_of(file->second);
    }
    // Nothing is cached between the worker and its files.
    os::Result<struct stat> fstatat_afresh(int at, const char* path) override
    {
        return fstatat(at, path, AT_SYMLINK_NOFOLLOW);
    }
    os::Result<int> fchmod(int, mode_t) override { return {0, 0}; }
    os::Result<int> fchown(int, uid_t, gid_t) override { return {0, 0}; }
    // No file of the page is shared with anyone: nothing is masked.
    mode_t umask(mode_t) override { return 0; }
    os::Result<int> dup(int fd) override
    {
        int copy = next_fd_++;
        open_[copy] = open_.at(fd);
        return {copy, 0};
    }
    // One run at a time in a worker: nobody else can hold a file.
    os::Result<int> flock(int, int) override { return {0, 0}; }
    os::Result<std::string> getcwd() override { return {std::string(directory), 0}; }
    os::Result<int> unlinkat(int, const char* path) override
    {
        return files.erase(full_name(path)) ? os::Result<int>{0, 0} : os::posix::failed(ENOENT);
    }
    // A rename that never replaces, or the exchange of two names, within the one directory.
    os::Result<int> renameat2(int, const char* from, int, const char* to, unsigned flags) override
    {
        auto old_file = files.find(full_name(from));
        if (old_file == files.end())
            return os::posix::failed(ENOENT);
        std::string new_name = full_name(to);
        auto new_file = files.find(new_name);
        if ((flags & RENAME_EXCHANGE) != 0) {
            if (new_file == files.end())
                return os::posix::failed(ENOENT);
            std::swap(old_file->second, new_file->second);
            return {0, 0};
        }
        if (new_file != files.end())
            return os::posix::failed(EEXIST);
        files[new_name] = old_file->second;
        files.erase(old_file);
        return {0, 0};
    }
    os::Result<int> linkat(int, const char*, int, const char*) override { return os::posix::failed(EPERM); }
    os::Result<int> renameat(int, const char*, int, const char*) override
    {
        return os::posix::failed(ENOSYS);
    }

    // None of the Linux extras: the tail goes through copy_file_range, to the worker.
    os::Result<std::array<int, 2>> pipe() override { return {{}, ENOSYS}; }
    os::Result<int> set_pipe_size(int, int) override { return os::posix::failed(ENOSYS); }
    os::Result<std::size_t> splice(int, int, std::size_t) override { return {0, ENOSYS}; }
    os::Result<int> fallocate(int, int, off_t, off_t) override { return os::posix::failed(ENOSYS); }
    os::Result<struct statfs> fstatfs(int) override { return {{}, ENOSYS}; }
    os::Result<off_t> lseek(int, off_t, int) override { return {0, ENOSYS}; }
    // No file of the worker is a link.
    os::Result<std::string> readlinkat(int, const char*) override { return {{}, EINVAL}; }
    // Files in a worker have no attributes: each lists none, which a copy then matches (a
    // system that showed none would hide what the font allows).
    os::Result<std::string> list_attributes(int) override { return {std::string(), 0}; }
    os::Result<std::string> get_attribute(int, const char*) override { return {{}, ENODATA}; }
    os::Result<int> set_attribute(int, const char*, const std::string&) override
    {
        return os::posix::failed(ENOTSUP);
    }
    os::Result<int> remove_attribute(int, const char*) override { return os::posix::failed(ENODATA); }

private:
    static os::Result<std::size_t> moved(double& offset, int count)
    {
        if (count < 0)
            return {0, EIO};
        offset += static_cast<double>(count);
        return {static_cast<std::size_t>(count), 0};
    }
    // The one directory, on the one device its files lie on, or a file in it.
    static os::Result<struct stat> status_of(int file)
    {
        os::Result<struct stat> result;
        if (file == no_file) {
            result.value.st_mode = S_IFDIR | 0755;
            result.value.st_dev = 1;
            result.value.st_nlink = 2;
            return result;
        }
        result.value.st_mode = S_IFREG | 0644;
        result.value.st_size = static_cast<off_t>(worker_file_size(file));
        result.value.st_dev = 1;
        result.value.st_ino = static_cast<ino_t>(file);
        result.value.st_nlink = 1;
        return result;
    }

    static constexpr int no_file = -1;  // the directory's descriptors have no file of the worker

    int next_fd_ = 3;
    std::map<int, std::pair<int, double>> open_;  // descriptor: file, offset
};

}  // namespace
}  // namespace charweld::web

// Mends the worker's file `source`, named `name`, under its own name, as `charweld NAME NAME`
// does on the command line; its console lines go to the worker as they are written. Gives the
// file that then bears the name: the mended one, or `source` when the run failed.
extern "C" __attribute__((used)) int charweld_mend(int source, const char* name)
{
    charweld::web::BrowserSystem system;
    std::string path = charweld::web::full_name(name);
    system.files[path] = source;
    {
        charweld::os::posix::PosixHost host(
            system, charweld::os::posix::no_terminals(), charweld::os::posix::Terminal::AtEnd::restore);
        const char* argv[] = {"charweld", name, name, nullptr};
        static_cast<void>(charweld::run(3, argv, host));
    }
    auto file = system.files.find(path);
    return file == system.files.end() ? -1 : file->second;
}
