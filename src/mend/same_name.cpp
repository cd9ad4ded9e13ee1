#include "mend/same_name.h"

#include <optional>
#include <string>
#include <utility>

#include "base/break_request.h"
#include "base/failure.h"
#include "base/texts.h"

namespace charweld {
namespace {

// The directory part of a name as the host writes it, its last separator included.
std::string_view directory_of(std::string_view name, const os::NameRules& rules)
{
    std::size_t last = name.find_last_of(rules.separators);
    return last == std::string_view::npos ? std::string_view{} : name.substr(0, last + 1);
}

// The failure of the temporary file's making, before or after the host's call.
[[noreturn]] void refuse_temporary(Failure failure)
{
    raise_failure(failure, Step::open_destination);
}

}  // namespace

bool test_same_name(std::string_view source, std::string_view destination)
{
    return source == destination;
}

void refuse_special_font(os::Host& host, NameResolver& names, std::string_view name)
{
    ResolvedName resolved = names.resolve(name);
    if (!resolved.canonical)
        raise_failure(resolved.failure, Step::open_source);
    auto named = host.examine_name(*resolved.canonical);
    if (named.ok() && (named.value.kind == os::FileKind::device || named.value.kind == os::FileKind::other))
        raise_failure(Failure::path_file_access_error, Step::open_source);
}

void refuse_special_font(const Channels& channels)
{
    if (!channels.source->is_regular_file())
        raise_failure(Failure::path_file_access_error, Step::open_source);
}

void open_temporary_file(
    os::Host& host, NameResolver& names, Channels& channels, std::string_view name, std::string_view second)
{
    const SourceChannel& font = *channels.source;
    ResolvedName resolved = names.resolve(name);
    if (!resolved.canonical)
        refuse_temporary(resolved.failure);
    const std::string& temporary = *resolved.canonical;
    // The second name is the one the replacement deletes: it must not be the mend's own (the
    // two differ only in case, say, on a file system that tells case apart).
    std::optional<std::string> target = names.resolve(second).canonical;
    if (same_canonical_name(font.canonical_name(), temporary, names.rules()) ||
        (target && same_canonical_name(*target, temporary, names.rules())))
        refuse_temporary(Failure::file_already_open);
    // The font itself under the temporary name (a link, or a name Windows shortens to it).
    auto named = host.examine_name(temporary);
    if (named.ok() && host.is_same_file(named.value, font.info()))
        refuse_temporary(Failure::file_already_open);

    // The font is held first: where no descriptor is left for the hold, nothing has been made.
    // Its second handle and the temporary file's count as part of the temporary file's making.
    auto font_hold = host.duplicate(font.handle());
    if (!font_hold.ok())
        refuse_temporary(host.failure_for(font_hold.error, os::Operation::create_destination));
    channels.font_hold = font_hold.value;

    auto created = host.create_private(temporary);
    if (!created.ok()) {
        if (created.error == os::error::busy)
            refuse_temporary(Failure::permission_denied);
        if (created.error == os::error::taken)
            refuse_temporary(Failure::path_file_access_error);
        refuse_temporary(host.failure_for(created.error, os::Operation::create_destination));
    }
    // The run's own from here: whatever ends the run before its replacement removes it.
    channels.temporary_hold = created.value;
    channels.temporary_name = temporary;

    auto info = host.examine(created.value);
    if (!info.ok())
        refuse_temporary(host.failure_for(info.error, os::Operation::transfer));
    if (target) {
        auto second_named = host.examine_name(*target);
        if (second_named.ok() && host.is_same_file(second_named.value, info.value))
            refuse_temporary(Failure::file_already_open);
    }
    auto writer = host.duplicate(created.value);
    if (!writer.ok())
        refuse_temporary(host.failure_for(writer.error, os::Operation::create_destination));
    channels.destination.emplace(host, writer.value, temporary, info.value);
}

Replacement replace_source_file(
    os::Host& host, NameResolver& names, Channels& channels, std::string_view second)
{
    const os::NameRules& rules = names.rules();
    const std::string temporary = channels.temporary_name;
    const SourceChannel& font = *channels.source;
    const os::Handle mend = channels.temporary_hold;
    // A link stays a link: the file it designates is replaced, in its own directory.
    std::string target = names.resolve(second).canonical.value_or("");
    if (!target.empty())
        target = host.replaced_name(target);

    // As sed -i does: the font keeps what it allowed, and its owner where the run may set it,
    // read through the font's own handle. A font that delivered other than its size at the
    // opening has changed since, or its file system told a size it did not have: it stays.
    check_console_keys();
    bool alike = !target.empty() && host.give_attributes(mend, channels.font_hold) &&
        font.position() == font.size_at_opening();
    static_cast<void>(host.close(std::exchange(channels.font_hold, os::no_handle)));

    // The mended copy must be on stable storage before the only other copy is deleted.
    check_console_keys();
    if (!host.sync(mend).ok())
        raise_failure(Failure::device_io_error, Step::sync_temporary);
    check_console_keys();

    // From here to the end no break is taken: the name is free in between.
    Replacement done;
    auto left_behind = [&](const os::Result<int>& renamed) {
        done.temporary_left =
            done.temporary_left || (renamed.ok() && renamed.value == os::Host::old_name_left);
    };
    // The mend goes into the font's directory first, by a rename that replaces nothing: that it
    // can reach the font's name is shown by doing it, not foretold from device numbers, mounts
    // or volumes, which overlays, FUSE, wine and bind mounts contradict.
    std::string_view font_directory = directory_of(target, rules);
    std::string place = temporary;
    bool moved = !target.empty();
    if (moved && !same_canonical_name(font_directory, directory_of(temporary, rules), rules)) {
        place = std::string(font_directory) + std::string(texts::temporary_name);
        auto renamed = host.rename_without_replacing(temporary, place);
        moved = renamed.ok();
        left_behind(renamed);
    }
    if (!moved) {
        place = temporary;
        done.delete_failed = done.rename_failed = true;
    } else {
        done.delete_failed = !alike || !host.remove(target, font.info()).ok();
        auto renamed = host.rename_without_replacing(place, target);
        done.rename_failed = !renamed.ok();
        left_behind(renamed);
    }
    // The font is as it was: its mend goes, so that the next run in the directory starts
    // afresh. Where the font is gone, the mend is its only copy and stays.
    if (done.delete_failed && done.rename_failed && !host.remove_open(mend, place).ok())
        done.temporary_left = true;
    // The file has its final name, or stays in the temporary one: no byte depends on the hold.
    static_cast<void>(host.close(std::exchange(channels.temporary_hold, os::no_handle)));
    return done;
}

void discard_temporary_file(os::Host& host, Channels& channels, os::Handle hold)
{
    // Nothing of the font is in it: a refusal leaves a part that the next run refuses in turn.
    static_cast<void>(host.remove_open(hold, channels.temporary_name));
    static_cast<void>(host.close(hold));
}

}  // namespace charweld
