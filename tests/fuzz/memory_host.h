// A system whose files live in memory, for fuzzing whole runs: two files, the source and the
// destination, in the directory /mem. Reads and kernel copies deliver at most `chunk` bytes
// at a time, so that short reads are exercised too.
#pragma once

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <fcntl.h>

#include "os/posix/system.h"
#include "test_system.h"

namespace charweld::fuzz {

// Answers a run's file calls from a map of full paths to bytes, and gathers what goes to
// descriptor 1 in a string. openat turns a name into its full form and gives out a descriptor,
// which stands for that name and an offset; read, write and copy_file_range find the bytes by the
// name and move the offset on. A test fills the public fields before the run and compares them
// after it.
class MemoryHost : public test::TestSystem {
public:
    std::map<std::string, std::string> files;
    std::string output;
    // Has to be at least 1: with 0, read would deliver nothing and so report the end of every
    // file.
    std::size_t chunk = 1 << 20;
    bool kernel_copy = false;

    // The one directory, or a file in it.
    os::Result<int> openat(int at, const char* path, int flags, mode_t) override
    {
        std::string name = full_name(at, path);
        int fd = next_fd_++;
        if (name == directory) {
            open_[fd] = {name, 0};
            return {fd, 0};
        }
        auto file = files.find(name);
        if (file == files.end()) {
            if (!(flags & O_CREAT))
                return os::posix::failed(ENOENT);
            file = files.emplace(name, std::string()).first;
        } else if ((flags & O_CREAT) && (flags & O_EXCL)) {
            return os::posix::failed(EEXIST);
        }
        open_[fd] = {file->first, 0};
        return {fd, 0};
    }
    os::Result<std::size_t> read(int fd, void* buffer, std::size_t count) override
    {
        auto& [path, offset] = open_.at(fd);
        const std::string& bytes = files[path];
        // Past the end, as after an ftruncate, the rest counts as 0; a bare subtraction would wrap
        // round to a huge number. With 200 bytes, a chunk of 127 and a count of 4096, the reads
        // give 127, 73 and then 0.
        std::size_t n = std::min({count, chunk, bytes.size() - std::min(offset, bytes.size())});
        std::copy_n(bytes.data() + offset, n, static_cast<char*>(buffer));
        offset += n;
        return {n, 0};
    }
    os::Result<std::size_t> write(int fd, const void* buffer, std::size_t count) override
    {
        if (fd == 1) {
            output.append(static_cast<const char*>(buffer), count);
            return {count, 0};
        }
        auto& [path, offset] = open_.at(fd);
        std::string& bytes = files[path];
        // Any gap is filled with zero bytes: 5 bytes written at offset 10 of a 4-byte file make it
        // 15 long, with zeros at 4 to 9.
        if (bytes.size() < offset + count)
            bytes.resize(offset + count);
        std::copy_n(static_cast<const char*>(buffer), count, bytes.data() + offset);
        offset += count;
        return {count, 0};
    }
    os::Result<std::size_t> copy_file_range(int from, int to, std::size_t count) override
    {
        if (!kernel_copy)
            return {0, ENOSYS};
        auto& [path, offset] = open_.at(from);
        // substr throws when its start is past the end, so the offset is held to the size; the
        // part is then empty and the call returns 0.
        std::string part = files[path].substr(std::min(offset, files[path].size()), std::min(count, chunk));
        offset += part.size();
        return write(to, part.data(), part.size());
    }
    os::Result<int> ftruncate(int fd, off_t length) override
    {
        files[open_.at(fd).first].resize(static_cast<std::size_t>(length));
        return {0, 0};
    }
    os::Result<int> fsync(int) override { return {0, 0}; }
    os::Result<int> close(int fd) override
    {
        open_.erase(fd);
        return {0, 0};
    }
    os::Result<struct stat> fstat(int fd) override
    {
        os::Result<struct stat> result;
        // The standard handles are a terminal's, outside the files.
        if (fd <= 2) {
            result.value.st_mode = S_IFCHR | 0620;
            return result;
        }
        const std::string& path = open_.at(fd).first;
        if (path == directory) {
            result.value.st_mode = S_IFDIR | 0755;
            return result;
        }
        result.value.st_mode = S_IFREG | 0644;
        result.value.st_size = static_cast<off_t>(files[path].size());
        // emplace keeps a number already given, so later looks at a path agree with the first. The
        // size is read before the insertion: the first file looked at gets 1, the second 2.
        auto inode = inodes_.emplace(path, static_cast<ino_t>(inodes_.size() + 1)).first;
        result.value.st_ino = inode->second;
        result.value.st_nlink = 1;
        return result;
    }
    os::Result<struct stat> fstatat(int at, const char* path, int) override
    {
        std::string name = full_name(at, path);
        // A missing name has to be turned away here: below, the value of openat is used without a
        // look at its error.
        if (name != directory && !files.count(name))
            return {{}, ENOENT};
        int fd = openat(AT_FDCWD, name.c_str(), O_RDONLY, 0).value;
        auto status = fstat(fd);
        static_cast<void>(close(fd));  // a file of memory closes without fail
        return status;
    }
    // Accepted but not kept: fstat goes on giving 0644 for a file.
    os::Result<int> fchmod(int, mode_t) override { return {0, 0}; }
    os::Result<int> fchown(int, uid_t, gid_t) override { return {0, 0}; }
    os::Result<int> dup(int fd) override
    {
        int copy = next_fd_++;
        open_[copy] = open_.at(fd);
        return {copy, 0};
    }
    os::Result<int> flock(int, int) override { return {0, 0}; }
    os::Result<std::string> getcwd() override { return {std::string(directory), 0}; }
    os::Result<int> unlinkat(int at, const char* path) override
    {
        return files.erase(full_name(at, path)) ? os::Result<int>{0, 0} : os::posix::failed(ENOENT);
    }
    os::Result<int> renameat2(
        int from_at, const char* from, int to_at, const char* to, unsigned flags) override
    {
        std::string old_name = full_name(from_at, from), new_name = full_name(to_at, to);
        if (!files.count(old_name))
            return os::posix::failed(ENOENT);
        if ((flags & RENAME_EXCHANGE) != 0) {
            if (!files.count(new_name))
                return os::posix::failed(ENOENT);
            std::swap(files[old_name], files[new_name]);
            // The numbers go with the contents, so a file already looked at keeps its inode under
            // the other name.
            std::swap(inodes_[old_name], inodes_[new_name]);
            return {0, 0};
        }
        // Without the exchange an existing target is refused, whatever the other flags.
        if (files.count(new_name))
            return os::posix::failed(EEXIST);
        files[new_name] = std::move(files[old_name]);
        files.erase(old_name);
        inodes_[new_name] = inodes_[old_name];
        inodes_.erase(old_name);
        return {0, 0};
    }
    os::Result<int> linkat(int, const char*, int, const char*) override { return os::posix::failed(EPERM); }
    os::Result<int> renameat(int, const char*, int, const char*) override
    {
        return os::posix::failed(ENOSYS);
    }

private:
    static constexpr std::string_view directory = "/mem";

    // A name in the one directory, written out in full.
    std::string full_name(int at, const char* path) const
    {
        std::string name = path[0] == '/' ? std::string(path) : std::string(directory) + "/" + path;
        // "." becomes "/mem/." and then "/mem", the one spelling that openat and fstat take for
        // the directory.
        if (name.ends_with("/."))
            name.resize(name.size() - 2);
        static_cast<void>(at);  // every directory is the one
        return name;
    }

    // Starts past the standard handles and only goes up, so a closed number is not given again.
    int next_fd_ = 3;
    // Full path and offset by descriptor. The bytes stay in `files`, so two descriptors of one
    // path see each other's writes.
    std::map<int, std::pair<std::string, std::size_t>> open_;
    std::map<std::string, ino_t> inodes_;  // given at the first look, kept after
};

}  // namespace charweld::fuzz
