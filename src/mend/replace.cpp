#include "mend/replace.h"

#include <cerrno>
#include <string>
#include <utility>

#include <fcntl.h>

#include "front/break_key.h"
#include "front/failure.h"
#include "front/texts.h"
#include "os/retrying.h"

namespace charweld {
namespace {

// The rename that never replaces: renameat2 where the file system has it; else a second link
// and the removal of the first; else, where there are no links either, a look for the name
// right before a plain rename.
bool rename_without_replacing(os::Host& host, const std::string& from, const std::string& to)
{
    auto renamed = retrying([&] { return host.rename_noreplace(from.c_str(), to.c_str()); });
    if (renamed.ok())
        return true;
    if (renamed.error != EINVAL && renamed.error != ENOSYS && renamed.error != EOPNOTSUPP)
        return false;

    auto linked = retrying([&] { return host.link(from.c_str(), to.c_str()); });
    if (linked.ok()) {
        retrying([&] { return host.unlink(from.c_str()); });
        return true;
    }
    if (linked.error != EPERM && linked.error != EOPNOTSUPP && linked.error != ENOSYS)
        return false;

    auto existing = retrying([&] { return host.lstat(to.c_str()); });
    if (existing.ok() || existing.error != ENOENT)
        return false;
    return retrying([&] { return host.rename(from.c_str(), to.c_str()); }).ok();
}

// Best effort: the new name itself reaches the disk.
void sync_directory_of(os::Host& host, const std::string& name)
{
    std::string directory = name.substr(0, name.rfind('/') + 1);
    auto opened =
        retrying([&] { return host.open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); });
    if (!opened.ok())
        return;
    retrying([&] { return host.fsync(opened.value); });
    host.close(opened.value);
}

}  // namespace

bool test_same_name(const Argument& source, const Argument& destination)
{
    return source.stored == destination.stored;
}

void replace_source_file(os::Host& host, Channels& channels, Console& console, const Argument& second)
{
    const std::string temporary = channels.destination->canonical_name();

    // The mended copy must be on stable storage before the only other copy is deleted.
    check_console_keys();
    if (!retrying([&] { return host.fsync(channels.temporary_lock); }).ok())
        raise_failure(Failure::device_io_error, Step::sync_temporary);
    check_console_keys();

    std::string target = resolve_name(host, channels, second.typed).canonical.value_or("");

    // From here to the rename no break is taken: the name is free in between.
    bool deleted = !target.empty() && retrying([&] { return host.unlink(target.c_str()); }).ok();
    if (!deleted)
        console.print_line(std::string(texts::cannot_delete) + second.stored);
    bool renamed = !target.empty() && rename_without_replacing(host, temporary, target);
    if (!renamed)
        console.print_line(std::string(texts::cannot_rename) + second.stored);
    else
        sync_directory_of(host, target);

    host.close(std::exchange(channels.temporary_lock, -1));
}

}  // namespace charweld
