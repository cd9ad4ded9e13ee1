// Every file-system call of a run fails in turn: strace makes the 1st, 2nd, ... call of each
// kind on the font's files fail with each of several host errors, once or from then on, in the
// real binary. An oracle of the test's own walks the calls the run made (strace's log) and
// weighs each refusal, injected or real, by the README alone: its failure table gives the
// number and the message, its location table the address, from what the run was doing when
// the call failed, and its list of refusals that are no failure the rest. That gives the exact
// output of the run and what its files must hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "documented.h"
#include "harness.h"
#include "os/posix/features.h"

namespace charweld::test {
namespace {

// ---- the README's table of addresses ----

// The step of the run, and the second number of its address.
enum class Step {
    open_source,
    open_destination,
    read_head,
    read_middle,
    read_dropped,
    read_rest,
    write,
    close_source,
    close_destination,
    close_at_end,
    flush_temporary,
};

const std::map<Step, std::string> addresses = {{Step::open_source, "0100"}, {Step::open_destination, "0110"},
    {Step::read_head, "0120"}, {Step::read_middle, "0128"}, {Step::read_dropped, "0130"},
    {Step::read_rest, "0140"}, {Step::write, "0150"}, {Step::close_source, "0160"},
    {Step::close_destination, "0170"}, {Step::close_at_end, "0180"}, {Step::flush_temporary, "0190"}};

// The kinds of call that the "when" column tells apart.
enum Call : unsigned {
    opening = 1,       // an existing file
    creating = 2,      // a missing file
    reopening = 4,     // the file just created
    on_open_file = 8,  // a read, a write, the truncation, a close, a stat, the kernel's copy
};
constexpr unsigned any_opening = opening | creating | reopening;
constexpr unsigned any_call = any_opening | on_open_file;

enum class Of { either, source, destination };

// A row of the "when" column: the failure, the calls it is told for, and the host errors that
// say it.
struct Cause {
    int number;
    unsigned calls;
    std::set<int> errors;
    Of file = Of::either;
};

const Cause causes[] = {
    {53, opening, {ENOENT}, Of::source},                   // the source does not exist
    {53, reopening, {ENOENT}},                             // a file just created is missing when opened again
    {57, any_call, {EIO}},                                 // the storage device reports an error
    {57, on_open_file, {ENOENT}},                          // a call on an open file reports it missing
    {61, on_open_file, {ENOSPC, EDQUOT, EFBIG}},           // no space, quota, file-size limit
    {67, any_opening, {ENOSPC, EDQUOT}},                   // no space or no free entry for a file
    {67, any_opening, {EMFILE, ENFILE}, Of::destination},  // no descriptor free for the destination
    {68, any_call, {ENXIO, ENODEV}},                       // no such device
    {70, any_call, {EROFS, ETXTBSY, EBUSY}},               // read-only file system, busy file
    {71, any_call, {ENOMEDIUM}},                           // no medium in the drive
    {72, any_call, {EMEDIUMTYPE}},                         // a medium of the wrong type
    {75, any_call, {EACCES, EPERM}},                       // access refused
    {75, any_opening, {EISDIR}},                           // a directory named as a file
    {75, any_opening, {EMFILE, ENFILE}, Of::source},       // no descriptor free for the source
    {76, creating, {ENOENT}},                              // a directory on the path does not exist
    {76, any_opening, {ENOTDIR, ELOOP}},
};

std::optional<int> failure_number(int error, Call call, bool source)
{
    for (const Cause& cause : causes)
        if ((cause.calls & call) != 0 && cause.errors.contains(error) &&
            (cause.file == Of::either || (cause.file == Of::source) == source))
            return cause.number;
    if (call == on_open_file)
        return 75;  // any other refusal of a call on an open file
    return std::nullopt;
}

// The kernel's own answers when it cannot copy between two files (copy_file_range(2)); reads
// and writes then take over.
bool kernel_cannot_copy(int error)
{
    return error == EXDEV || error == EINVAL || error == EOPNOTSUPP || error == ENOSYS;
}

int errno_of(const std::string& name)
{
    static const std::map<std::string, int> names = {{"EIO", EIO}, {"ENOSPC", ENOSPC}, {"EACCES", EACCES},
        {"EROFS", EROFS}, {"ENOENT", ENOENT}, {"EMFILE", EMFILE}, {"ENFILE", ENFILE}, {"EINTR", EINTR},
        {"EBADF", EBADF}, {"EEXIST", EEXIST}, {"EINVAL", EINVAL}, {"EPERM", EPERM}, {"EXDEV", EXDEV},
        {"ENOSYS", ENOSYS}, {"EOPNOTSUPP", EOPNOTSUPP}, {"ETXTBSY", ETXTBSY}, {"EBUSY", EBUSY},
        {"EDQUOT", EDQUOT}, {"EFBIG", EFBIG}, {"ELOOP", ELOOP}, {"ENXIO", ENXIO}, {"ENODEV", ENODEV},
        {"ENOTDIR", ENOTDIR}, {"EISDIR", EISDIR}, {"EAGAIN", EAGAIN}, {"ENOMEDIUM", ENOMEDIUM},
        {"EMEDIUMTYPE", EMEDIUMTYPE}};
    auto found = names.find(name);
    return found == names.end() ? -1 : found->second;
}

// ---- the calls, by what they do ----

// Each CPU's C library makes a call of its own for the same thing (i686: fcntl64, ftruncate64,
// statx), and strace names the call as it is. The oracle knows a call by what it does: its
// kind, and strace is given, for each kind, every call that does it on any CPU (those prefixed
// with '?' may be missing on this one).
const std::map<std::string, std::string> calls_of_kind = {{"open", "?open,?openat"}, {"stat", "%%stat"},
    {"listxattr", "?flistxattr"}, {"fcntl", "?fcntl,?fcntl64"}, {"ftruncate", "?ftruncate,?ftruncate64"},
    {"unlink", "?unlink,?unlinkat"}, {"link", "?link,?linkat"}, {"rename", "?rename,?renameat"},
    {"fchown", "?fchown,?fchown32"}};

std::string strace_set(const std::string& kind)
{
    auto found = calls_of_kind.find(kind);
    return found == calls_of_kind.end() ? kind : found->second;
}

std::vector<std::string> fields_of(const std::string& args)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t comma; (comma = args.find(", ", start)) != std::string::npos; start = comma + 2)
        fields.push_back(args.substr(start, comma - start));
    fields.push_back(args.substr(start));
    return fields;
}

// The kind of a call strace names: stat, lstat, fstat, newfstatat, statx, their 64-bit forms
// are all "stat".
std::string kind_of(const std::string& call)
{
    if (call.find("stat") != std::string::npos && call.find("statfs") == std::string::npos)
        return "stat";
    for (const auto& [kind, calls] : calls_of_kind) {
        std::istringstream names(calls);
        for (std::string name; std::getline(names, name, ',');)
            if (name == "?" + call)
                return kind;
    }
    return call;
}

// ---- the oracle ----

struct Report {
    int number;
    Step step;
};

struct Prediction {
    std::vector<Report> reports;       // none: the mend completes
    bool delete_failed = false;        // the font stays as it was
    bool rename_failed = false;        // the mend did not take the font's name
    bool discarded = false;            // a same-name run that failed removed its temporary file
    bool temporary_left = false;       // a temporary file of the run stays: "Cannot delete TEMP.#$%"
    bool old_font_left = false;        // that is the font, which the exchange put there
    bool destination_opened = false;   // the destination went past its opening
    bool truncate_failed = false;      // the old content could not be truncated away
    bool write_failed = false;         // a write or the truncation was refused, or a write took less
    std::size_t consumed = 0;          // bytes of the source read or copied by the kernel
    std::size_t accepted = 0;          // bytes the destination took
    std::vector<std::string> unnamed;  // refusals for which the README names no failure
};

// What each descriptor of the run's files stands for.
enum class Role {
    none,
    source_opening,
    source,
    destination_opening,
    destination,
    created,  // a missing destination, created empty and closed again
    // A same-name run's: the current directory, held; the directory the font's name leads to,
    // held; the font held for its replacement; the temporary file just made, before its stat,
    // then held by the run until its replacement.
    here,
    font_directory,
    font_hold,
    made,
    temporary_hold,
};

// A same-name run's replacement, from the sync of its mend on, as the README tells it.
enum class Phase {
    copying,        // until the mend is synced
    moving,         // the mend looked for in the font's directory, and moved there
    giving,         // what the font allows read, given to the mend and read back
    checking,       // the font's name looked at afresh, and the mend beside it
    proving,        // after the exchange: what stands under the temporary name
    removing_font,  // that is the font, and it is removed
    falling_back,   // no exchange: the checked delete, then the rename that never replaces
    keeping,        // the font stays: the mend is removed
    done,
};

// The bytes the mend has handed over once `consumed` bytes of the source are read. The source
// here is longer than the prologue, so its head is read whole or not at all, and the inserted
// piece follows it.
std::size_t handed_over(const std::string& source, std::size_t consumed)
{
    return consumed < 80 ? 0 : mended(source.substr(0, consumed)).size();
}

// The text of the argument `field`, a quoted name.
std::string unquoted(const std::string& field)
{
    if (field.size() < 2 || field.front() != '"')
        return {};
    return field.substr(1, field.rfind('"') - 1);
}

// A call of the trace, as the handlers below take it.
struct Traced {
    std::string line;
    std::string call;  // its kind (fstat and statx are both "stat")
    std::string args;
    long result = 0;
    int error = 0;
    bool failed = false;    // it returned -1 with an errno
    bool injected = false;  // strace made it fail
    std::vector<std::string> fields;
    int fd = -1;           // its first argument, where that is a descriptor
    bool on_name = false;  // a call on a name (in a directory held or the current one), not on a descriptor
    Role role = Role::none;
    std::string path;  // the name it is on, written out in full
    std::string to;    // the second name of a call on two names (rename, link), in full
};

// The prediction is made call by call: the run's state as the trace shows it so far, and a
// small handler for each call that changes it, chosen by the table `handlers`. For a same-name
// run, `destination_path` is TEMP.#$% in the current directory, where the mend is made.
struct Predictor {
    Predictor(const std::string& directory, const std::string& source, const std::string& destination,
        bool via_temporary)
        : run_directory(directory)
        , source_path(source)
        , destination_path(destination)
        , through_temporary(via_temporary)
        , mend_at(destination)
    {
    }

    const std::string run_directory;
    const std::string source_path;
    const std::string destination_path;
    const bool through_temporary;
    Prediction expected;
    std::map<int, Role> roles;
    std::map<int, std::string> directories;  // the names of the directories the run holds
    std::set<std::string> created;
    std::set<std::string> taken;    // a new file was asked for under the name, and it was there
    std::size_t in_pipe = 0;        // tail bytes spliced out of the source and not yet into the destination
    bool source_named = false;      // the source's opening has begun
    bool source_closed = false;     // the destination's last bytes are written at its closing
    bool ending = false;            // a failure is reported: the files left open are being closed
    bool directory_failed = false;  // the current directory could not be read: the names are not resolved
    // A same-name run's replacement, step by step.
    Phase phase = Phase::copying;
    bool writing = false;    // the temporary file has its writer: its opening is done
    bool no_place = false;   // the second name leads to no directory
    bool font_found = true;  // the font's directory shows the font under its name
    bool alike = true;       // the mend allows what the font allows, read back
    bool proof_failed =
        false;            // after the exchange, the file under the temporary name is not shown to be the font
    std::string mend_at;  // the name the mend has, while it is a temporary one
    std::string old_name;  // a link's old name, which goes next (tried twice)
    int old_name_refusals = 0;
    bool second_name = false;  // such an old name stayed
    std::string looked_for;    // where there are no links, the name looked for before a rename

    // The full name of a name in the directory open as `at` (or the current one).
    [[nodiscard]] std::string in_directory(const std::string& at, const std::string& name) const
    {
        if (name.starts_with("/"))
            return name;
        int fd = static_cast<int>(std::strtol(at.c_str(), nullptr, 10));
        std::string base =
            at.starts_with("AT_FDCWD") || !directories.contains(fd) ? run_directory : directories.at(fd);
        if (name == ".")
            return base;
        return base + "/" + name;
    }
    void name_the_paths(Traced& c) const
    {
        if (c.args.starts_with("\"")) {
            c.path = in_directory("AT_FDCWD", unquoted(c.fields[0]));
            if (c.fields.size() > 1 && c.fields[1].starts_with("\""))
                c.to = in_directory("AT_FDCWD", unquoted(c.fields[1]));
        } else if (c.on_name) {
            c.path = in_directory(c.fields[0], unquoted(c.fields[1]));
            if (c.fields.size() > 3 && c.fields[3].starts_with("\""))
                c.to = in_directory(c.fields[2], unquoted(c.fields[3]));
        }
    }

    void fail(std::optional<int> number, Step step, const std::string& line)
    {
        if (!number)
            expected.unnamed.push_back(line);
        expected.reports.push_back({number.value_or(0), step});
        ending = true;
    }
    [[nodiscard]] Step read_step() const
    {
        return expected.consumed < 80 ? Step::read_head
            : expected.consumed < 118 ? Step::read_middle
            : expected.consumed < 220 ? Step::read_dropped
                                      : Step::read_rest;
    }
    [[nodiscard]] Step write_step() const
    {
        return ending ? Step::close_at_end : source_closed ? Step::close_destination : Step::write;
    }
    [[nodiscard]] bool replacing() const { return through_temporary && phase != Phase::copying && !ending; }

    // The font stays as it was: its mend goes.
    void keep_font()
    {
        expected.delete_failed = expected.rename_failed = true;
        phase = Phase::keeping;
    }
    // Where two names cannot be exchanged: the font is deleted only where the mend is alike.
    void fall_back()
    {
        phase = Phase::falling_back;
        expected.delete_failed = expected.delete_failed || !alike;
    }

    void opened(const Traced& c)
    {
        if (c.args.find("O_DIRECTORY") != std::string::npos) {
            directory_opened(c);
            return;
        }
        const std::string& path = c.path;
        bool source = path == source_path;
        if (!source && path != destination_path)
            return;
        bool create = c.args.find("O_CREAT") != std::string::npos;
        // A name taken since it was found missing is opened as it stands, as after a creation.
        Call kind = create ? creating : created.contains(path) || taken.contains(path) ? reopening : opening;
        source_named = source_named || source;
        if (!c.failed) {
            roles[static_cast<int>(c.result)] = create && through_temporary ? Role::made
                : create                                                    ? Role::created
                : source                                                    ? Role::source_opening
                                                                            : Role::destination_opening;
            if (create)
                created.insert(path);
            return;
        }
        if (kind == opening && c.error == ENOENT && !source)
            return;  // a missing destination is created
        if (kind == creating && c.error == EEXIST && !through_temporary) {
            taken.insert(path);
            return;
        }
        fail(failure_number(c.error, kind, source), source ? Step::open_source : Step::open_destination,
            c.line);
    }

    // A same-name run's current directory, then the font's: each held as part of the temporary
    // file's making. A second name that leads to no directory leaves the font where it is.
    void directory_opened(const Traced& c)
    {
        if (!through_temporary || !source_named || writing)
            return;
        // A directory the run may search but not read is opened again for its names alone.
        if (c.failed && c.error == EACCES && c.args.find("O_PATH") == std::string::npos)
            return;
        bool here_held = std::any_of(
            roles.begin(), roles.end(), [](const auto& each) { return each.second == Role::here; });
        if (c.failed) {
            if (here_held && c.error == ENOENT)
                no_place = true;
            else
                fail(failure_number(c.error, creating, false), Step::open_destination, c.line);
            return;
        }
        roles[static_cast<int>(c.result)] = here_held ? Role::font_directory : Role::here;
        directories[static_cast<int>(c.result)] = c.path;
    }

    void second_handle(const Traced& c)
    {
        // A same-name run's second handles, each part of the temporary file's making: the
        // font's, held for its replacement, and the writer of the temporary file, whose own
        // handle the run holds.
        if (c.role != Role::source && c.role != Role::temporary_hold)
            return;
        if (c.failed) {
            fail(failure_number(c.error, creating, false), Step::open_destination, c.line);
            return;
        }
        roles[static_cast<int>(c.result)] = c.role == Role::source ? Role::font_hold : Role::destination;
        if (c.role == Role::temporary_hold)
            writing = expected.destination_opened = true;
    }

    // A look at a name. At the opening only the font's own entry in its directory counts (the
    // font must be there); from the sync on, each look is a step of the replacement.
    void name_looked_at(const Traced& c)
    {
        if (!through_temporary)
            return;
        if (!writing && c.path == source_path && c.args.find("AT_SYMLINK_NOFOLLOW") != std::string::npos) {
            font_found = font_found && !c.failed;
            return;
        }
        if (!replacing())
            return;
        if (!looked_for.empty() && c.path == looked_for) {
            // Where there are no links, the name a rename is to take is looked for first:
            // there or not told, the rename is not made.
            if (!(c.failed && c.error == ENOENT))
                renamed(false, c.path);
            return;
        }
        switch (phase) {
        case Phase::giving:
            // The font's name looked at afresh before the exchange, which a build without
            // renameat2 cannot make.
            if (c.path == source_path) {
                phase = Phase::checking;
                if (c.failed || !CHARWELD_HAVE_RENAMEAT2)
                    fall_back();
            }
            break;
        case Phase::proving:
            // The font held, then what stands under the temporary name: the proof is done.
            proof_failed = proof_failed || c.failed;
            if (!proof_failed)
                phase = Phase::removing_font;
            break;
        case Phase::removing_font:
            if (c.failed)
                font_stays_aside();
            break;
        case Phase::falling_back:
            if (c.failed && c.path == source_path)
                expected.delete_failed = true;
            break;
        case Phase::keeping:
            if (c.failed)
                mend_stays();
            break;
        case Phase::copying:
        case Phase::moving:
        case Phase::checking:
        case Phase::done:
            break;
        }
    }

    // What the font allows, read and given, and what the mend then allows, read back: any
    // refusal leaves it unlike the font. Before it, the mend's stat tells whether it is
    // in the font's directory already; after it, that the mend is still beside the font.
    void hold_stat(const Traced& c)
    {
        if (!replacing())
            return;
        if (phase == Phase::moving && c.role == Role::font_hold)
            phase = Phase::giving;
        switch (phase) {
        case Phase::giving:
            alike = alike && !c.failed;
            break;
        case Phase::proving:
            proof_failed = proof_failed || c.failed;
            break;
        case Phase::keeping:
            if (c.failed)
                mend_stays();
            break;
        default:
            break;
        }
    }
    // A refusal beside the mend's stats of the replacement: it is unlike the font.
    void attribute_call(const Traced& c)
    {
        if (replacing() && phase == Phase::giving && c.failed)
            alike = false;
    }

    void source_stat(const Traced& c)
    {
        if (c.failed || c.args.find("S_IFDIR") != std::string::npos) {
            roles.erase(c.fd);
            fail(c.failed ? failure_number(c.error, on_open_file, true) : 75, Step::open_source, c.line);
        } else {
            roles[c.fd] = Role::source;
        }
    }

    void destination_stat(const Traced& c)
    {
        if (c.failed) {
            roles.erase(c.fd);
            fail(failure_number(c.error, on_open_file, false), Step::open_destination, c.line);
        } else {
            roles[c.fd] = Role::destination;
            expected.destination_opened = true;
        }
    }

    void temporary_stat(const Traced& c)
    {
        // The temporary file just made gets its stat; from then on the run holds it.
        if (c.failed)
            fail(failure_number(c.error, on_open_file, false), Step::open_destination, c.line);
        roles[c.fd] = Role::temporary_hold;
    }

    void source_read(const Traced& c)
    {
        if (c.failed)
            fail(failure_number(c.error, on_open_file, true), read_step(), c.line);
        else
            expected.consumed += static_cast<std::size_t>(c.result);
    }

    void kernel_copy(const Traced& c)
    {
        if (c.fields[4] == "0")
            return;  // the empty copy that asks whether the kernel can copy at all
        if (!c.failed) {
            expected.consumed += static_cast<std::size_t>(c.result);
            expected.accepted += static_cast<std::size_t>(c.result);
            return;
        }
        if (kernel_cannot_copy(c.error))
            return;
        auto number = failure_number(c.error, on_open_file, true);
        // A full disk belongs to writing the destination, anything else to reading the rest.
        fail(number, number == 61 ? Step::write : Step::read_rest, c.line);
        expected.write_failed = number == 61;
    }

    void spliced(const Traced& c)
    {
        // The tail through a pipe: out of the source into the pipe, then out of the pipe
        // into the destination. Where the kernel cannot splice, its copy or reads and
        // writes take over, the source set back by what the pipe still held.
        const int out = static_cast<int>(std::strtol(c.fields[2].c_str(), nullptr, 10));
        if (c.role == Role::source) {
            if (!c.failed) {
                expected.consumed += static_cast<std::size_t>(c.result);
                in_pipe += static_cast<std::size_t>(c.result);
            } else if (!kernel_cannot_copy(c.error)) {
                auto number = failure_number(c.error, on_open_file, true);
                fail(number, number == 61 ? Step::write : Step::read_rest, c.line);
                expected.write_failed = number == 61;
            }
        } else if (roles.contains(out) && roles[out] == Role::destination) {
            if (!c.failed && c.result > 0) {
                expected.accepted += static_cast<std::size_t>(c.result);
                in_pipe -= static_cast<std::size_t>(c.result);
                return;
            }
            expected.consumed -= in_pipe;
            in_pipe = 0;
            if (c.failed && kernel_cannot_copy(c.error))
                return;
            // A destination that takes nothing is full. A full disk belongs to writing the
            // destination, anything else to reading the rest, as for the kernel's copy.
            auto number = c.failed ? failure_number(c.error, on_open_file, false) : std::optional<int>(61);
            fail(number, number == 61 ? Step::write : Step::read_rest, c.line);
            expected.write_failed = true;
        }
    }

    void destination_written(const Traced& c)
    {
        if (c.failed) {
            expected.write_failed = true;
            fail(failure_number(c.error, on_open_file, false), write_step(), c.line);
            return;
        }
        if (!c.injected)
            expected.accepted += static_cast<std::size_t>(c.result);
        // A regular file that takes fewer bytes than it is given is full.
        if (c.result < std::stol(c.fields.back())) {
            expected.write_failed = true;
            fail(61, write_step(), c.line);
        }
    }

    void destination_truncated(const Traced& c)
    {
        // The truncation to 0. One to any other length gives back storage preallocated and not
        // used: it is no step of the mend, and its refusal is no failure.
        if (c.failed) {
            expected.truncate_failed = expected.write_failed = true;
            fail(failure_number(c.error, on_open_file, false), write_step(), c.line);
        }
    }

    void closed(const Traced& c)
    {
        roles.erase(c.fd);
        if (c.role == Role::source)
            source_closed = true;
        if (c.failed && c.role == Role::source)
            fail(failure_number(c.error, on_open_file, true),
                ending ? Step::close_at_end : Step::close_source, c.line);
        if (c.failed && c.role == Role::destination)
            fail(failure_number(c.error, on_open_file, false),
                ending ? Step::close_at_end : Step::close_destination, c.line);
    }

    void synced_call(const Traced& c)
    {
        // The mend on stable storage before it may take the font's name; a directory's names
        // are synced as best the file system can.
        if (c.role != Role::temporary_hold || phase != Phase::copying || ending)
            return;
        if (c.failed) {
            fail(57, Step::flush_temporary, c.line);
            return;
        }
        phase = Phase::moving;
        if (no_place)
            keep_font();
        else if (!font_found)
            alike = false;
    }

    void directory_asked(const Traced& c)
    {
        // The names are resolved before the source is opened, which then reports it.
        if (c.failed && !directory_failed) {
            directory_failed = true;
            fail(68, Step::open_source, c.line);
        }
    }

    // The mend could not be removed beside the font that stays.
    void mend_stays()
    {
        expected.temporary_left = true;
        phase = Phase::done;
        mend_at.clear();
    }
    // The font, under the temporary name after the exchange, could not be removed.
    void font_stays_aside()
    {
        expected.temporary_left = expected.old_font_left = true;
        phase = Phase::done;
    }

    void unlinked(const Traced& c)
    {
        const std::string& name = c.path;
        if (!old_name.empty() && name == old_name) {
            // The old name a link left: taken away once more where it stays.
            if (!c.failed || ++old_name_refusals == 2) {
                second_name = second_name || c.failed;
                old_name.clear();
            }
            return;
        }
        if (ending || phase == Phase::copying) {
            // The mend's part after a failure.
            if (name == mend_at && !c.failed) {
                expected.discarded = true;
                mend_at.clear();
            } else if (name == mend_at) {
                expected.temporary_left = true;
            }
            return;
        }
        switch (phase) {
        case Phase::falling_back:
            if (name == source_path)
                expected.delete_failed = expected.delete_failed || c.failed;
            break;
        case Phase::removing_font:
            // The font, which the exchange put under the temporary name.
            if (c.failed)
                font_stays_aside();
            phase = Phase::done;
            break;
        case Phase::keeping:
            if (c.failed)
                expected.temporary_left = true;
            mend_at.clear();
            phase = Phase::done;
            break;
        default:
            break;
        }
    }

    // The end of one rename that never replaces: first into the font's directory, then to the
    // font's name.
    void renamed(bool made, const std::string& to)
    {
        looked_for.clear();
        if (to != source_path) {
            if (made)
                mend_at = to;
            else
                keep_font();
            return;
        }
        expected.rename_failed = !made;
        if (made)
            mend_at.clear();
        phase = !made && expected.delete_failed ? Phase::keeping : Phase::done;
    }

    void exchanged(const Traced& c)
    {
        switch (phase) {
        case Phase::checking:
            if (c.failed && (c.error == EINVAL || c.error == ENOSYS || c.error == EOPNOTSUPP)) {
                fall_back();
            } else if (c.failed) {
                keep_font();
            } else {
                phase = Phase::proving;
            }
            break;
        case Phase::proving:
            // The file under the temporary name was not shown to be the font: it gets its name
            // back, and the mend goes; where it cannot, the mend keeps the font's name.
            if (c.failed) {
                font_stays_aside();
                mend_at.clear();
            } else {
                keep_font();
            }
            break;
        default:
            break;
        }
    }

    void renamed_or_linked(const Traced& c)
    {
        if (!replacing())
            return;
        if (c.call == "renameat2" && c.args.find("RENAME_EXCHANGE") != std::string::npos) {
            exchanged(c);
            return;
        }
        // A rename to the font's name without the checks: the mend is not alike.
        if (c.to == source_path && (phase == Phase::moving || phase == Phase::giving))
            fall_back();
        // Where the file system lacks the rename that never replaces, a link takes its
        // place and the old name is unlinked after it; where it has no links either, a look
        // for the name and a plain rename.
        if (c.call == "renameat2" && (c.error == EINVAL || c.error == ENOSYS || c.error == EOPNOTSUPP))
            return;
        if (c.call == "link" && (c.error == EPERM || c.error == EOPNOTSUPP || c.error == ENOSYS)) {
            looked_for = c.to;
            return;
        }
        if (c.call == "link" && !c.failed) {
            old_name = c.path;
            old_name_refusals = 0;
        }
        renamed(!c.failed, c.to);
    }

    Prediction finish()
    {
        // A mend the run was to remove and did not, and the old name a link left.
        expected.temporary_left = expected.temporary_left || second_name || !old_name.empty() ||
            (phase == Phase::keeping && !mend_at.empty());
        return expected;
    }
};

// Which handler takes a call: the first row of its kind whose condition holds (none: always).
struct Handler {
    const char* call;
    bool (*applies)(const Traced&);
    void (Predictor::*handle)(const Traced&);
};
const Handler handlers[] = {
    {"open", nullptr, &Predictor::opened},
    {"fcntl", [](const Traced& c) { return c.args.find("F_DUPFD") != std::string::npos; },
        &Predictor::second_handle},
    {"stat", [](const Traced& c) { return c.on_name; }, &Predictor::name_looked_at},
    {"stat", [](const Traced& c) { return c.role == Role::source_opening; }, &Predictor::source_stat},
    {"stat", [](const Traced& c) { return c.role == Role::destination_opening; },
        &Predictor::destination_stat},
    {"stat", [](const Traced& c) { return c.role == Role::made; }, &Predictor::temporary_stat},
    {"stat", [](const Traced& c) { return c.role == Role::font_hold || c.role == Role::temporary_hold; },
        &Predictor::hold_stat},
    {"listxattr", [](const Traced& c) { return c.role == Role::font_hold || c.role == Role::temporary_hold; },
        &Predictor::attribute_call},
    {"fchown", nullptr, &Predictor::attribute_call},
    {"fchmod", nullptr, &Predictor::attribute_call},
    {"read", [](const Traced& c) { return c.role == Role::source; }, &Predictor::source_read},
    {"copy_file_range", [](const Traced& c) { return c.role == Role::source && c.fields.size() == 6; },
        &Predictor::kernel_copy},
    {"splice", [](const Traced& c) { return c.fields.size() == 6; }, &Predictor::spliced},
    {"write", [](const Traced& c) { return c.role == Role::destination; }, &Predictor::destination_written},
    {"ftruncate",
        [](const Traced& c) {
            return c.role == Role::destination && c.fields.size() == 2 && c.fields[1] == "0";
        },
        &Predictor::destination_truncated},
    {"close", [](const Traced& c) { return c.role != Role::none; }, &Predictor::closed},
    {"fsync", nullptr, &Predictor::synced_call},
    {"getcwd", nullptr, &Predictor::directory_asked},
    {"unlink", nullptr, &Predictor::unlinked},
    {"renameat2", nullptr, &Predictor::renamed_or_linked},
    {"link", nullptr, &Predictor::renamed_or_linked},
    {"rename", nullptr, &Predictor::renamed_or_linked},
};

Prediction predict(const std::string& log, const std::string& directory, const std::string& source_path,
    const std::string& destination_path, bool through_temporary)
{
    static const std::regex line_shape(R"(^(\w+)\((.*)\) += (-?\d+)(?: (E\w+))?.*$)");
    Predictor predictor(directory, source_path, destination_path, through_temporary);
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::smatch parts;
        if (!std::regex_match(line, parts, line_shape))
            continue;
        Traced c{.line = line, .call = kind_of(parts[1]), .args = parts[2]};
        c.result = std::stol(parts[3]);
        c.error = parts[4].matched ? errno_of(parts[4]) : 0;
        c.failed = c.result == -1 && parts[4].matched;
        c.injected = line.find("(INJECTED)") != std::string::npos;
        c.fields = fields_of(c.args);
        c.fd = static_cast<int>(std::strtol(c.args.c_str(), nullptr, 10));
        // A call of the *at kinds whose name is given in a directory it holds.
        static const std::set<std::string> in_a_directory = {
            "open", "stat", "unlink", "renameat2", "link", "rename"};
        c.on_name = c.args.starts_with("AT_FDCWD") || c.args.starts_with("\"") ||
            (in_a_directory.contains(c.call) && c.fields.size() > 1 && c.fields[1].size() > 2 &&
                c.fields[1].front() == '"');
        c.role = predictor.roles.contains(c.fd) && !c.on_name ? predictor.roles[c.fd] : Role::none;
        predictor.name_the_paths(c);
        if (c.failed && c.error == EINTR)
            continue;  // made again; a close is not, but the file is closed all the same
        for (const Handler& handler : handlers)
            if (c.call == handler.call && (handler.applies == nullptr || handler.applies(c))) {
                (predictor.*handler.handle)(c);
                break;
            }
    }
    return predictor.finish();
}

// ---- the matrix ----

struct Mode {
    const char* name;
    bool same_name;
    bool existing_destination;  // the destination holds an old file, which the mend truncates
    // A kind of call the file system refuses with EINVAL in every run, so that the way the
    // program takes without it is made, and fails in turn: without the rename that never
    // replaces, a link and an unlink; without splice, the kernel's copy.
    const char* refused = nullptr;
    // The directory of a same-name run's font, below the current one: the mend is moved there
    // before the font is deleted.
    std::string fonts = "";
};

const std::string old_destination = std::string(500000, 'o');

bool on_tmpfs(const std::string& path)
{
    struct statfs volume { };
    return statfs(path.c_str(), &volume) == 0 && volume.f_type == TMPFS_MAGIC;
}

// Every run of the matrix is made under strace.
class FaultMatrix : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(have_strace()) << "the fault matrix needs strace (Debian: apt-get install strace)";
    }
};

std::string size_of(const std::optional<std::string>& file)
{
    return file ? std::to_string(file->size()) + " bytes" : "missing";
}

// What the files hold after the run, by the README's "What the files hold after a failure" and
// its account of a same-name mend.
void check_files(const Mode& mode, const Prediction& expected, const TempDir& dir, const std::string& name,
    const std::string& target, const std::string& source)
{
    const std::string good = mended(source);
    auto font = dir.read(name);
    auto copy = dir.read(temporary);
    if (!mode.same_name) {
        EXPECT_EQ(font, source) << "the source changed";
        EXPECT_FALSE(copy) << "a mend between two names touched " << temporary;
    }
    // Where the font stays, its mend goes; where it is gone, the mend is in the font's
    // directory; where a temporary name of the run stays, it is the mend's.
    auto place = dir.read(mode.fonts + temporary);
    if (mode.same_name && expected.reports.empty()) {
        if (expected.delete_failed) {
            EXPECT_EQ(font, source) << "the font changed although it was not deleted";
        } else if (expected.rename_failed) {
            EXPECT_FALSE(font) << "the name should be free after a failed rename";
            EXPECT_TRUE(place == good)
                << "the mended copy is not whole in the font's " << temporary << ": " << size_of(place);
        } else {
            EXPECT_TRUE(font == good) << "the font is not mended under its own name: " << size_of(font);
        }
        bool kept_for_the_name = !expected.delete_failed && expected.rename_failed;
        for (const auto& [what, left] :
            {std::pair{"the current directory's", copy}, std::pair{"the font's directory's", place}}) {
            if (left && !expected.temporary_left && !kept_for_the_name)
                ADD_FAILURE() << what << " " << temporary << " is left behind: " << size_of(left);
            bool the_font = expected.old_font_left && left == source;
            if (left && left != good && !the_font)
                ADD_FAILURE() << what << " " << temporary
                              << " is neither the mended font nor the font: " << size_of(left);
        }
        if (expected.temporary_left && !copy && !place)
            ADD_FAILURE() << "no " << temporary << " stays, though the run says one does";
        return;
    }
    if (mode.same_name) {
        EXPECT_EQ(font, source) << "deleted or renamed after a failure";
    }
    const std::string written_to = mode.same_name ? temporary : target;
    auto destination = dir.read(written_to);
    if (expected.reports.empty()) {
        EXPECT_TRUE(destination == good) << "the mend is not whole: " << size_of(destination);
        return;
    }
    bool had_old = mode.existing_destination;
    if (!expected.destination_opened) {
        if (had_old) {
            EXPECT_EQ(destination, old_destination) << "a destination touched before it was opened";
        } else {
            EXPECT_TRUE(!destination || destination->empty()) << "a destination written before it was opened";
        }
        return;
    }
    // A same-name run that failed with the font as it was removes the part of the mend, where
    // it can.
    if (mode.same_name && expected.discarded) {
        EXPECT_FALSE(destination) << "the part of the mend is left in " << temporary;
        return;
    }
    if (expected.truncate_failed) {
        EXPECT_EQ(destination, old_destination) << "a failed truncation changed the destination";
        return;
    }
    // The bytes handed over before the failure, or after a failed write what the file system
    // took: an open destination is truncated at its closing, so one that was handed nothing is
    // empty.
    EXPECT_TRUE(destination == good.substr(0, expected.accepted))
        << written_to << " is not the " << expected.accepted
        << " bytes the file system took: " << size_of(destination)
        << (is_prefix(destination, good) ? " of the mend" : ", not a prefix of the mend");
    if (!expected.write_failed) {
        EXPECT_EQ(expected.accepted, handed_over(source, expected.consumed))
            << "the destination lacks bytes the mend had handed over";
    }
}

std::string describe(const Report& report)
{
    return std::to_string(report.number) + "@" + addresses.at(report.step);
}

// One injection at each call of a kind in turn: the 1st, the 2nd, ... until a run makes no
// such call any more.
struct Sequence {
    const Mode* mode;
    std::string syscall;  // the kind of call: its name, or one of calls_of_kind
    std::string error;    // an errno name, or "short" for a write that takes one byte
    bool persistent;      // from then on, or once
};

struct SequenceResult {
    std::map<std::string, std::string> outcomes;  // call site -> failure@step, ok, or msg
    int runs = 0;
    bool unreached = false;
};

// Whether a call was refused by the sequence's injection: not by the refusal every run of the
// mode meets.
bool injected_other_than(const std::string& trace, const char* refused)
{
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("(INJECTED)") == std::string::npos)
            continue;
        std::size_t open = line.find('(');
        if (refused == nullptr || kind_of(line.substr(0, open)) != refused)
            return true;
    }
    return false;
}

void run_sequence(const Sequence& sequence, const std::string& source, SequenceResult& result)
{
    // Every call whose refusal the oracle weighs, and those it needs to know the descriptors.
    static const std::string traced = [] {
        std::string set = "trace=";
        for (const char* kind : {"open", "fcntl", "close", "read", "write", "stat", "listxattr", "getcwd",
                 "unlink", "renameat2", "link", "rename", "copy_file_range", "splice", "fallocate",
                 "ftruncate", "fsync", "flock", "fchown", "fchmod"})
            set += (set.size() > 6 ? "," : "") + strace_set(kind);
        return set;
    }();
    const Mode& mode = *sequence.mode;
    for (int nth = 1; nth <= 64; ++nth) {
        TempDir dir;
        std::string name = mode.same_name ? mode.fonts + "f.fnt" : "s.fnt";
        if (!mode.fonts.empty())
            dir.make_directory(mode.fonts);
        dir.write(name, source);
        // Another user's font, which root may give the mend.
        if (geteuid() == 0) {
            ASSERT_EQ(chown((dir / name).c_str(), 65534, 65534), 0);
        }
        std::string target = mode.same_name ? name : "d.fnt";
        if (mode.existing_destination)
            dir.write(target, old_destination);
        std::string log = dir / "strace.log";
        std::string inject = strace_set(sequence.syscall) + ":" +
            (sequence.error == "short" ? "retval=1" : "error=" + sequence.error) +
            ":when=" + std::to_string(nth) + (sequence.persistent ? "+" : "");
        std::vector<std::string> command = under_strace(log, {"-e", traced, "-e", "inject=" + inject});
        if (mode.refused != nullptr)
            command.insert(command.end(), {"-e", "inject=" + strace_set(mode.refused) + ":error=EINVAL"});
        // Only calls on the font's files, and on the directories a same-name run holds, except
        // getcwd, which names no file.
        if (sequence.syscall != "getcwd") {
            // strace matches a name as the call gives it: the run names each in its current
            // directory, or in a directory it holds, as written here.
            for (const std::string& file : {name, target, temporary, mode.fonts + temporary})
                command.insert(command.end(), {"-P", dir / file, "-P", file});
            const std::string fonts = mode.fonts.empty() ? "." : mode.fonts.substr(0, mode.fonts.size() - 1);
            if (mode.same_name)
                for (const std::string& directory : {std::string("."), fonts})
                    command.insert(command.end(), {"-P", dir / directory, "-P", directory});
        }
        command.insert(command.end(), {binary, name, target});
        Outcome run = run_program(command, {.directory = dir.path()});
        ++result.runs;
        std::string trace = read_file(log).value_or("");
        if (!injected_other_than(trace, mode.refused)) {
            result.unreached = nth == 1;
            return;
        }
        std::string site = std::string(mode.name) + " " + sequence.syscall + "#" + std::to_string(nth);
        SCOPED_TRACE(
            site + " " + sequence.error + (sequence.persistent ? " from then on" : " once") + "\n" + trace);
        Prediction expected = predict(
            trace, dir.path(), dir / name, dir / (mode.same_name ? temporary : target), mode.same_name);
        for (const auto& line : expected.unnamed)
            ADD_FAILURE() << "the README names no failure for this refusal: " << line;

        std::string shown = upper_case(name);
        std::string lines = progress_output(shown, upper_case(target));
        std::string outcome;
        for (const Report& each : expected.reports) {
            EXPECT_TRUE(is_documented_address(addresses.at(each.step))) << addresses.at(each.step);
            lines += report(documented_message(each.number), addresses.at(each.step));
            if (!outcome.empty())
                outcome += ',';
            outcome += describe(each);
        }
        if (expected.reports.empty()) {
            if (expected.delete_failed)
                lines += cannot_delete_line(shown);
            if (expected.rename_failed)
                lines += cannot_rename_line(shown);
            if (expected.temporary_left)
                lines += cannot_delete_line(temporary);
            bool told = expected.delete_failed || expected.rename_failed || expected.temporary_left;
            outcome = told ? "msg" : "ok";
        }
        EXPECT_EQ(run.status, 255);
        EXPECT_EQ(run.output, lines);
        result.outcomes[site] = outcome;
        check_files(mode, expected, dir, name, target, source);
        if (::testing::Test::HasFailure())
            return;
    }
}

TEST_F(FaultMatrix, EveryCallFailsInTurnAndNothingIsLost)
{
    const std::string source = pattern(300000, 77);
    std::vector<std::string> syscalls = {"open", "read", "write", "ftruncate", "close", "getcwd", "unlink",
        "link", "fsync", "flock", "stat", "fcntl", "fchmod"};
    // The owner given to the mend: only root's run gives one, of a font of another user.
    if (geteuid() == 0)
        syscalls.emplace_back("fchown");
    // The Linux extras, where the build makes them.
    const std::pair<bool, const char*> extras[] = {{CHARWELD_HAVE_XATTR, "listxattr"},
        {CHARWELD_HAVE_RENAMEAT2, "renameat2"}, {CHARWELD_HAVE_COPY_FILE_RANGE, "copy_file_range"},
        {CHARWELD_HAVE_PIPE_SPLICE, "splice"}, {CHARWELD_HAVE_FALLOCATE, "fallocate"}};
    for (auto [built, kind] : extras)
        if (built)
            syscalls.emplace_back(kind);
    const std::vector<std::string> errors = {
        "EIO", "ENOSPC", "EACCES", "EROFS", "ENOENT", "EMFILE", "EINTR", "short"};
    const Mode modes[] = {{"plain", false, false}, {"replace", false, true}, {"same-name", true, false},
        {"plain without splice", false, false, "splice"},
        {"same-name without renameat2", true, false, "renameat2"},
        {"same-name from above", true, false, nullptr, "fonts/"}};

    std::vector<Sequence> sequences;
    for (const Mode& mode : modes)
        for (const std::string& syscall : syscalls)
            for (const std::string& error : errors)
                for (bool persistent : {false, true})
                    if (!(error == "EINTR" && persistent) && !(error == "short" && syscall != "write") &&
                        !(mode.refused != nullptr && syscall == mode.refused))
                        sequences.push_back({&mode, syscall, error, persistent});

    // The runs are independent: one at a time on each CPU this process may use (a run and its
    // strace take one between them), at most 8.
    std::vector<SequenceResult> results(sequences.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned worker = 0; worker < std::min(usable_cpus(), 8U); ++worker)
        workers.emplace_back([&] {
            for (std::size_t i; (i = next++) < sequences.size() && !::testing::Test::HasFailure();)
                run_sequence(sequences[i], source, results[i]);
        });
    for (auto& worker : workers)
        worker.join();

    std::map<std::string, std::map<std::string, std::string>> table;  // site -> error -> outcome
    std::set<std::string> unreached;
    std::set<std::string> reached_kinds;
    int runs = 0;
    for (std::size_t i = 0; i < sequences.size(); ++i) {
        const Sequence& sequence = sequences[i];
        runs += results[i].runs;
        for (const auto& [site, outcome] : results[i].outcomes)
            table[site][sequence.error + (sequence.persistent ? "+" : "")] = outcome;
        if (results[i].unreached && sequence.error == "EIO" && !sequence.persistent)
            unreached.insert(std::string(sequence.mode->name) + " " + sequence.syscall);
        if (results[i].runs > 0 && !results[i].unreached)
            reached_kinds.insert(sequence.syscall);
    }
    // Every kind of call the README lists fails in some mode. Storage is preallocated only where
    // blocks are allocated on a disk: on a tmpfs no run makes a fallocate.
    for (const std::string& kind : syscalls)
        if (!reached_kinds.contains(kind) && !(kind == "fallocate" && on_tmpfs(TempDir().path())))
            ADD_FAILURE() << "no run of the matrix makes a call of the kind " << kind;
    std::printf(
        "fault matrix: %d runs; outcome per call site (failure@step, ok, msg: told in a line)\n", runs);
    for (const auto& [site, outcomes] : table) {
        std::printf("  %-26s", site.c_str());
        for (const auto& [error, outcome] : outcomes)
            std::printf(" %s:%s", error.c_str(), outcome.c_str());
        std::printf("\n");
    }
    std::printf("never reached:");
    for (const auto& site : unreached)
        std::printf(" [%s]", site.c_str());
    std::printf("\n");
}

// Killed at each system call in turn, a same-name run leaves the font as it was, or the whole
// mended font under its name, or, the name free, in the temporary file of the font's directory
// (from another directory, the mend is moved there before the font is deleted). strace counts
// calls kind by kind, so each call of the run is the n-th of its kind for some n.
TEST_F(FaultMatrix, KilledAtEverySystemCallOfASameNameMendNothingIsLost)
{
    const std::string source = pattern(300000, 78);
    const std::string good = mended(source);
    int killed = 0;
    for (const std::string fonts : {"", "fonts/"}) {
        SCOPED_TRACE(fonts.empty() ? "the font in the current directory" : "the font below it");
        const std::string name = fonts + "f.fnt";
        std::map<std::string, int> calls;  // of each kind in a whole run
        {
            TempDir dir;
            if (!fonts.empty())
                dir.make_directory("fonts");
            dir.write(name, source);
            run_program(under_strace(dir / "strace.log", {binary, name, name}), {.directory = dir.path()});
            std::istringstream lines(read_file(dir / "strace.log").value_or(""));
            for (std::string line; std::getline(lines, line);)
                if (auto open = line.find('('); open != std::string::npos && std::isalpha(line[0]))
                    ++calls[line.substr(0, open)];
        }
        for (const auto& [call, count] : calls)
            for (int nth = 1; nth <= count; ++nth) {
                if (call == "execve")
                    continue;
                TempDir dir;
                if (!fonts.empty())
                    dir.make_directory("fonts");
                dir.write(name, source);
                std::string log = dir / "strace.log";
                run_program(under_strace(log,
                                {"-e", "inject=" + call + ":signal=SIGKILL:when=" + std::to_string(nth),
                                    binary, name, name}),
                    {.directory = dir.path()});
                bool was_killed = read_file(log).value_or("").find("killed by SIGKILL") != std::string::npos;
                auto now = dir.read(name);
                auto copy = dir.read(fonts + temporary);
                SCOPED_TRACE("killed at " + call + " #" + std::to_string(nth));
                EXPECT_TRUE(was_killed);
                EXPECT_TRUE(now == source || now == good || (!now && copy == good))
                    << "font " << size_of(now) << ", the temporary file in its directory " << size_of(copy);
                killed += was_killed ? 1 : 0;
            }
    }
    EXPECT_GT(killed, 60);
    std::printf(
        "killed a same-name run at each of its %d system calls, in the font's directory and above it\n",
        killed);
}

}  // namespace
}  // namespace charweld::test
