#include "os/posix/posix_host.h"

#include <cerrno>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include "base/break_request.h"
#include "os/posix/descriptors.h"
#include "os/posix/errors.h"
#include "os/posix/retrying.h"

namespace charweld::os::posix {
namespace {

// No file of the run is passed to a program it starts, or becomes its controlling terminal.
constexpr int open_flags = O_CLOEXEC | O_NOCTTY;

int access_flags(Access access)
{
    switch (access) {
    case Access::read_write:
        return O_RDWR;
    case Access::write_only:
        return O_WRONLY;
    case Access::read_only:
        break;
    }
    return O_RDONLY;
}

// A plain file is never reached through a link, and a FIFO planted under its name must not
// make the opening wait for a reader.
int reach_flags(Reach reach)
{
    return reach == Reach::plain_file ? O_NOFOLLOW | O_NONBLOCK : 0;
}

Result<Handle> as_handle(Result<int> opened, Reach reach)
{
    if (opened.ok())
        return {opened.value, 0};
    // ELOOP: the name is a symbolic link; ENXIO: a FIFO or a socket with nobody at its end.
    if (reach == Reach::plain_file && (opened.error == ELOOP || opened.error == ENXIO))
        return {no_handle, error::not_plain_file};
    return {no_handle, opened.error};
}

Result<FileInfo> as_info(const Result<struct stat>& status)
{
    if (!status.ok())
        return {{}, status.error};
    return {info_of(status.value), 0};
}

}  // namespace

// ---- files ----

template <typename Call> auto PosixHost::until_break(int fd, Call call)
{
    for (;;) {
        auto result = call();
        if (result.ok() || result.error != EINTR)
            return result;
        if (!any_break_requested())
            continue;
        // An opening (no fd yet) waits only for the other end of a FIFO.
        if (fd >= 0) {
            auto status = retrying([&] { return system_.fstat(fd); });
            if (status.ok() && S_ISREG(status.value.st_mode))
                continue;
        }
        return decltype(result){{}, error::cut_short};
    }
}

Result<Handle> PosixHost::open(const std::string& path, Access access, Reach reach)
{
    int flags = access_flags(access) | open_flags | reach_flags(reach);
    return as_handle(until_break(-1, [&] { return system_.open(path.c_str(), flags, 0); }), reach);
}

Result<Handle> PosixHost::create(const std::string& path, Reach reach)
{
    int flags = O_WRONLY | O_CREAT | open_flags | reach_flags(reach);
    return as_handle(until_break(-1, [&] { return system_.open(path.c_str(), flags, 0666); }), reach);
}

Result<std::size_t> PosixHost::read(Handle file, char* into, std::size_t count)
{
    return until_break(descriptor(file), [&] { return system_.read(descriptor(file), into, count); });
}

Result<std::size_t> PosixHost::write(Handle file, const char* bytes, std::size_t count)
{
    return until_break(descriptor(file), [&] { return system_.write(descriptor(file), bytes, count); });
}

Result<int> PosixHost::cut(Handle file)
{
    return retrying([&] { return system_.ftruncate(descriptor(file), 0); });
}

Result<int> PosixHost::sync(Handle file)
{
    return retrying([&] { return system_.fsync(descriptor(file)); });
}

Result<int> PosixHost::close(Handle file)
{
    tail_copy_.release(file);
    // EINTR leaves the descriptor closed all the same, so it is no failure.
    auto closed = system_.close(descriptor(file));
    if (!closed.ok() && closed.error == EINTR)
        return {0, 0};
    return closed;
}

Result<FileInfo> PosixHost::examine(Handle file)
{
    return as_info(retrying([&] { return system_.fstat(descriptor(file)); }));
}

Result<FileInfo> PosixHost::examine_name(const std::string& path)
{
    return as_info(retrying([&] { return system_.stat(path.c_str()); }));
}

Result<FileInfo> PosixHost::examine_output()
{
    return as_info(retrying([&] { return system_.fstat(output); }));
}

// A file's device and inode number tell it: another mount has other device numbers.
bool PosixHost::is_same_file(const FileInfo& a, const FileInfo& b) const
{
    return a.id == b.id;
}

bool PosixHost::belongs_to_user(const FileInfo& info)
{
    return info.owner == system_.geteuid();
}

// ---- names ----

const NameRules& PosixHost::name_rules() const
{
    static constexpr NameRules rules{.drive_letters = false, .separators = "/", .case_blind = false};
    return rules;
}

Result<std::string> PosixHost::current_directory(char)
{
    return retrying([&] { return system_.getcwd(); });
}

// ---- errors ----

Failure PosixHost::failure_for(int error, Operation operation) const
{
    return failure_for_errno(error, operation);
}

bool PosixHost::is_missing(int error) const
{
    return error == ENOENT;
}

bool PosixHost::is_access_refusal(int error) const
{
    return error == EACCES || error == EPERM || error == EROFS || error == ETXTBSY || error == EBUSY;
}

// ---- the command line ----

// The arguments arrive already split: the line is made by joining them with single blanks.
CommandLine PosixHost::command_line(int argc, const char* const* argv)
{
    CommandLine line;
    for (int index = 1; index < argc; ++index) {
        line.arguments.emplace_back(argv[index]);
        if (index > 1) {
            line.text += ' ';
            line.origin.push_back(index);
        }
        for (const char* byte = argv[index]; *byte != '\0'; ++byte) {
            line.text += *byte;
            line.origin.push_back(index);
        }
    }
    return line;
}

// ---- the tail copy and the console: pieces of their own ----

Result<std::size_t> PosixHost::copy(Handle from, Handle to, std::size_t count)
{
    return tail_copy_.copy(from, to, count);
}

Result<int> PosixHost::reserve(Handle file, std::int64_t size)
{
    return tail_copy_.reserve(file, size);
}

ConsoleInfo PosixHost::probe_console()
{
    return terminal_.probe_console();
}

void PosixHost::clear_screen()
{
    terminal_.clear_screen();
}

std::optional<unsigned> PosixHost::output_column()
{
    return terminal_.output_column();
}

std::optional<unsigned> PosixHost::columns_of(std::string_view text)
{
    return terminal_.columns_of(text);
}

Result<std::size_t> PosixHost::write_output(std::string_view bytes)
{
    return terminal_.write_output(bytes);
}

Result<std::size_t> PosixHost::write_error_output(std::string_view bytes)
{
    return terminal_.write_error_output(bytes);
}

void PosixHost::discard_type_ahead()
{
    terminal_.discard_type_ahead();
}

bool PosixHost::keyboard_at_hand()
{
    return terminal_.keyboard_at_hand();
}

void PosixHost::wait_for_key(void (*pause)())
{
    terminal_.wait_for_key(pause);
}

void PosixHost::take_over_breaks()
{
    terminal_.take_over_breaks();
}

void PosixHost::give_back_breaks()
{
    terminal_.give_back_breaks();
}

}  // namespace charweld::os::posix

namespace charweld::os {

Host& this_host()
{
    static posix::PosixHost host(posix::real_system(), posix::PosixHost::AtEnd::left);
    return host;
}

}  // namespace charweld::os
