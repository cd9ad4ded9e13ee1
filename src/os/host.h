// The host: everything charweld asks of the operating system, in the program's own terms, as
// two interfaces. `Files` has the files, the names and the errors, all the mend needs; `Console`
// has the command line, the console and the break key, which only the run itself talks through.
//
// What differs from one operating system to the next (flags, error codes, links, terminals,
// signals, how names are written) lives in the host that implements them. A second operating
// system is a second implementation beside the first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/failure.h"

namespace charweld::os {

// The result of a host operation, or the error that refused it: the host's own code (errno,
// say), or one of the codes of `error` below. Zero is success.
template <typename T> struct [[nodiscard]] Result {
    T value{};
    int error = 0;

    [[nodiscard]] bool ok() const { return error == 0; }
};

// Errors that every host reports in the same words. Host codes are positive.
namespace error {
// The host cannot do this between these files; nothing was done.
inline constexpr int unsupported = -3;
// A break request ended a call that was waiting (for a pipe, a FIFO, a terminal).
inline constexpr int interrupted = -4;
// A new file was asked for, and the name is taken (by a file made since it was found missing,
// or by a link that leads nowhere): nothing was created.
inline constexpr int exists = -5;
// The name no longer designates the file it was expected to: nothing was done.
inline constexpr int not_expected = -7;
}  // namespace error

// An open file, or a directory held open, as the host numbers it.
using Handle = std::intptr_t;
inline constexpr Handle no_handle = -1;

enum class Access { read_only, write_only };

enum class FileKind {
    regular,
    directory,
    device,  // a terminal, the null device, a disk: bytes go to the device itself
    other,   // a pipe, a FIFO, a socket
};

// A file as the host knows it, whatever name it was reached by.
struct FileId {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    bool operator==(const FileId&) const = default;
};

struct FileInfo {
    FileKind kind = FileKind::other;
    FileId id;
    std::int64_t size = 0;
    // The file's group and what it allows, in the host's own terms, for a copy to keep.
    std::uint64_t group = 0;
    std::uint32_t permissions = 0;
    // The last write and the last change of the file's status, in the host's own units (0 where
    // the host keeps none): where the host's numbers of a file cannot be trusted alone, they help
    // tell two files apart.
    std::int64_t modified = 0;
    // A file replaced under the same numbers changes the last change too.
    std::int64_t changed = 0;
    // The file's number is its own: every name of the file gives it, and no other file on the
    // volume has it. Some file systems make numbers up for each name (FUSE, SMB).
    bool index_is_identity = true;
};

// The size, the last write and the last change are as they were when `then` was told: the file
// has not changed since, where it is the same file (which the caller tells as it must).
inline bool unchanged_since(const FileInfo& now, const FileInfo& then)
{
    return now.size == then.size && now.modified == then.modified && now.changed == then.changed;
}

// What a file allows others, in the host's own terms, for a file made from it: the permission
// bits and the group (POSIX), or the access list (Windows, a security descriptor as bytes).
struct Permissions {
    std::uint32_t bits = 0;
    std::uint64_t group = 0;
    std::string access_list;
};

// Everything a file allows, as the host reads it back from the file, so that two files can be
// compared: who owns it, its permissions, and its extended attributes (an access list among
// them, on POSIX), or its owner, group, access list and plain attributes (Windows). Those a
// security module keeps of its own are left out: they are not the file's to give.
struct Attributes {
    std::uint64_t owner = 0;
    std::uint64_t group = 0;
    std::uint32_t mode = 0;
    // Name and value, in the order of their names.
    std::vector<std::pair<std::string, std::string>> extended;
    bool operator==(const Attributes&) const = default;
};

// How a name is looked at: the file it leads to, through links; the name's own entry (a link
// is a link); or that entry asked afresh, of the server where a network or FUSE file system
// would answer from what it cached.
enum class Look { through_links, entry, entry_afresh };

// Another file under a name a new file could not take, as asked: whether another run holds it
// (a lock, or on Windows an opening for writing), and what was opened to ask.
struct Lock {
    bool held = false;
    FileInfo file;
};

// A directory held open and a name in it, with what that name's own entry was found to be.
struct Entry {
    Handle directory = no_handle;
    std::string name;
    bool found = false;
    FileInfo entry;
};

// A rename that never replaces a file of the new name, or that exchanges the two names.
enum class Rename { without_replacing, exchange };

// What the program was doing when the host refused: the column of the host's error table.
enum class Operation {
    open_source,         // opening the source, which must exist
    open_destination,    // opening an existing destination
    create_destination,  // creating a missing destination
    reopen_destination,  // opening a destination just created
    transfer,            // reading, writing, truncating, closing, stat of an open file
};

// How the host writes names. The canonical name of a file is built by these rules.
struct NameRules {
    // A name may begin with a drive letter and a colon, and each drive has a current directory.
    bool drive_letters = false;
    // The characters that separate the components of a name; the first is the one the
    // canonical name uses.
    std::string_view separators = "/";
    // Names are the same whatever the case of their letters: the canonical name raises a to z.
    bool case_blind = false;
    // Two separators and a server's name begin a name of the network (\\server\share\...).
    bool network_names = false;
};

// The command line as the host keeps it: the text after the program's name. `origin` tells,
// where the host handed the arguments over already split, which argument (from 1) each byte
// came from; it is empty where the host keeps the line as one text.
struct CommandLine {
    std::string text;
    std::vector<int> origin;
    // The arguments as the host hands them over (as its quoting rules split the line, where it
    // keeps one), so that an empty one is seen, which leaves no trace in `text`.
    std::vector<std::string> arguments;
};

struct ConsoleInfo {
    bool stdout_is_console = false;
    unsigned line_width = 0;  // 0: the console tells no width
    // The console keeps a cursor of its own and tells its column (`output_column`) and the
    // columns a text takes (`columns_of`); else the run counts them itself.
    bool tells_columns = false;
};

class Files {
public:
    virtual ~Files() = default;

    // ---- files. Calls that a signal interrupts are carried out all the same, except that a
    // call waiting for a pipe, a FIFO or a terminal gives up with `error::interrupted` once a
    // break request has arrived. A call on a regular file is never cut short.
    //
    // A name is taken in a directory held open, `at` (`open_directory`), whatever that
    // directory's own name leads to by then, or, where `at` is `no_handle`, as the process finds
    // it (an absolute name, or one in the current directory).
    //
    // Opened for reading, a name that designates nothing is `is_missing` where the file alone is
    // missing; where a directory on its path is missing too, the error says so (76, not 53).
    // Opened for writing, the creation that follows a missing file tells a missing directory.
    virtual Result<Handle> open(Handle at, const std::string& path, Access access) = 0;
    // A directory, held open for the names taken in it; its closing is `close`.
    virtual Result<Handle> open_directory(Handle at, const std::string& path) = 0;
    // A missing file is created empty and opened for writing: always new (a name taken meanwhile,
    // or a link that leads nowhere, is `error::exists`), and private to the user until
    // `give_permissions`: no other user may use it, and it inherits no access list.
    virtual Result<Handle> create(Handle at, const std::string& path) = 0;
    // The run's own new file (TEMP.#$%), made as `create` makes one, and held so that another
    // run that finds it sees it in use (`test_lock`). `error::exists` where the name is taken;
    // what stands there is never opened by this call. It is the run's because the run made it,
    // whoever the host then says owns it.
    virtual Result<Handle> create_private(Handle at, const std::string& name) = 0;
    virtual Result<std::size_t> read(Handle file, char* into, std::size_t count) = 0;
    virtual Result<std::size_t> write(Handle file, const char* bytes, std::size_t count) = 0;
    // Cuts the file to zero length.
    virtual Result<int> truncate(Handle file) = 0;
    // Copies up to `count` bytes from `from`'s position to `to`'s within the host, moving
    // both positions; `error::unsupported` when it cannot copy between these two files. A
    // count of 0 moves nothing and asks just that, as far as the host can tell before a first
    // block: a way it learns is refused only from that block (a splice) says yes, and a later
    // copy can still say `error::unsupported`, with nothing moved.
    // `to` is expected to reach `final_size` bytes (0: not known): where that makes the copy
    // faster, the host preallocates storage for it, a window ahead of the copy at a time,
    // leaving the file's size and content as they are. Storage the file has not filled by its
    // closing is given back there, on every way out.
    virtual Result<std::size_t> copy(Handle from, Handle to, std::size_t count, std::int64_t final_size) = 0;
    // Puts what the file, or the directory's names, hold on stable storage.
    virtual Result<int> sync(Handle file) = 0;
    // Closes the file; it is closed even when the result is an error.
    virtual Result<int> close(Handle file) = 0;
    // A second handle of the same opening: closing either leaves the other open.
    virtual Result<Handle> duplicate(Handle file) = 0;
    virtual Result<FileInfo> fstat(Handle file) = 0;
    // What a name designates, without opening it.
    virtual Result<FileInfo> fstatat(Handle at, const std::string& path, Look look) = 0;
    // The file standard output goes to.
    virtual Result<FileInfo> stat_output() = 0;
    // True when the files of two stats are one file, whatever names led to them.
    virtual bool is_same_file(const FileInfo& a, const FileInfo& b) const = 0;
    // What the open file allows others, for `give_permissions`: read from it, or from what
    // its stat told (`info`).
    virtual Result<Permissions> permissions_of(Handle file, const FileInfo& info) = 0;
    // Gives a file the run created (`info`, as its stat told), once it is whole, what its origin
    // allowed (`origin`, read by `permissions_of`), never more: on POSIX the origin's permission
    // bits less the umask, as cp gives a new file, and its access list, or where the file
    // cannot hold one the bits its entries allow; a group that is not the origin's getting no
    // more than its others; on Windows the origin's access list in force, made the file's own.
    virtual Result<int> give_permissions(Handle file, const FileInfo& info, const Permissions& origin) = 0;
    // Everything the file allows, read from it.
    virtual Result<Attributes> attributes_of(Handle file) = 0;
    // Gives the file what `wanted` says, as far as the run may, never more; what it got is what
    // `attributes_of` then reads. On POSIX, where the group cannot be given, the file's group
    // gets none of the wanted group's rights (its permission bits, set-group-ID, its entry of the
    // access list); where the owner cannot be given, the file loses set-user-ID alone, its owner
    // keeping the owner's bits. On Windows the owner and the group are each given where the run
    // may, and the access list is given as wanted either way: its entries name whom they allow.
    virtual void give_attributes(Handle file, const Attributes& wanted) = 0;
    // Holds the open file as the run's own in use, as `create_private` holds its file: another
    // run that finds it under a name (`test_lock`) sees it held. Best effort.
    virtual void lock(Handle file) = 0;
    // Whether another run holds the file of the name, without waiting, writing or keeping it.
    virtual Result<Lock> test_lock(Handle at, const std::string& name) = 0;
    // Where a same-name mend's file goes: the directory of the file `path` designates, held
    // open, and the file's own name in it. Through a symbolic link the link's target (the link
    // stays), and on Windows a short name's long form; the name's own directory and last
    // component where it designates no file.
    virtual Result<Entry> entry_of(Handle at, const std::string& path) = 0;
    // Renames `from` to `to`, never replacing a file of the new name, or exchanges the two
    // names (`error::unsupported` where the host cannot, with nothing done). `held` is the file
    // of the old name where the run holds it open (or `no_handle`): a host that renames an open
    // file through its handle does so through that one. The value is `old_name_left` where the
    // file has its new name but its old one could not be taken away (a second link that stays).
    static constexpr int old_name_left = 1;
    virtual Result<int> renameat(Handle from_at, const std::string& from, Handle to_at, const std::string& to,
        Rename how, Handle held) = 0;
    // Deletes the file of the name, only where that is the file `expected` was when stat told it,
    // unchanged since (the same numbers, size, last write and last change;
    // `error::not_expected` otherwise), and only where the name is then gone: a deletion that
    // would stay pending while another program has the file open is not made. Nothing is
    // deleted on an error.
    virtual Result<int> remove(Handle at, const std::string& name, const FileInfo& expected) = 0;
    // Deletes the file the run holds open as `file` by its name in `at`, where that name still
    // designates it; the deletion may wait for the run's own handles to close.
    virtual Result<int> remove_open(Handle file, Handle at, const std::string& name) = 0;

    // ---- names
    virtual const NameRules& name_rules() const = 0;
    // The current directory of a drive (0: the current drive) as an absolute name.
    virtual Result<std::string> current_directory(char drive) = 0;

    // ---- errors
    // The failure a host code means for the operation.
    virtual Failure failure_for(int error, Operation operation) const = 0;
    // The file does not exist, in a directory that does.
    virtual bool is_missing(int error) const = 0;
};

class Console {
public:
    virtual ~Console() = default;

    // ---- the command line
    virtual CommandLine command_line(int argc, const char* const* argv) = 0;

    // ---- the console
    // Once at start, before any file is opened. A standard handle that is closed is opened on
    // the null device, so that no file of the run can take its place and receive console text.
    virtual ConsoleInfo probe_console() = 0;
    // Blanks the console and puts the cursor home; nothing reaches redirected output.
    virtual void clear_screen() = 0;
    // Where the console tells them (nothing where it cannot): the 1-based column of its
    // cursor, and how many of its columns `text` (UTF-8, without controls) takes.
    virtual std::optional<unsigned> output_column() = 0;
    virtual std::optional<unsigned> columns_of(std::string_view text) = 0;
    // Writes to standard output; after a refusal the rest is dropped.
    virtual Result<std::size_t> write_output(std::string_view bytes) = 0;
    // Writes to standard error the same way: for a report that standard output may not take.
    virtual Result<std::size_t> write_error_output(std::string_view bytes) = 0;
    // Empties the keyboard's type-ahead when standard input is the console.
    virtual void discard_type_ahead() = 0;
    // True when someone can answer the key-wait prompt: standard input is the console and this
    // process may read it (it is no background job).
    virtual bool keyboard_at_hand() = 0;
    // With echo off: runs `pause`, empties the type-ahead, waits for one key (a termination
    // request ends the wait) and puts the console back as it was.
    virtual void wait_for_key(void (*pause)()) = 0;

    // ---- the break key
    // From now on the break key and the requests to end the process reach the run as break
    // requests; `give_back_breaks` puts back what was there before.
    virtual void take_over_breaks() = 0;
    virtual void give_back_breaks() = 0;
};

// The host of the operating system the program was built for.
struct Host {
    Files& files;
    Console& console;
};
Host this_host();

}  // namespace charweld::os
