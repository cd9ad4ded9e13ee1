#include "mend/in_place.h"

#include <optional>
#include <string>
#include <utility>

#include "base/break_request.h"
#include "base/failure.h"

namespace charweld {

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

void hold_temporary_file(os::Host& host, NameResolver& names, Channels& channels, std::string_view second)
{
    constexpr Step step = Step::open_destination;
    DestinationChannel& temporary = *channels.destination;
    // A second link would let the cut reach another file, and a file planted by another user
    // (in a directory open to all) would hand the mended font to that user.
    if (temporary.info().kind != os::FileKind::regular || !host.belongs_to_user(temporary.info()))
        temporary.fail(Failure::path_file_access_error, step);
    // A second link may also be another run's rename, where it links its mend to its font's name
    // before it takes this name away: that run holds the file, and it is in use.
    const bool second_link = temporary.info().links != 1;
    // Deleting the second name must not delete the mended copy (the two differ only in case on
    // a file system that tells case apart, say).
    auto target = second_link ? std::nullopt : names.resolve(second).canonical;
    if (target) {
        auto named = host.examine_name(*target);
        if (same_canonical_name(*target, temporary.canonical_name(), names.rules()) ||
            (named.ok() && named.value.id == temporary.info().id))
            temporary.fail(Failure::file_already_open, step);
    }
    auto held = host.hold(temporary.handle(), temporary.info().id, temporary.canonical_name());
    if (!held.ok() && held.error == os::error::busy)
        temporary.fail(Failure::permission_denied, step);
    if (second_link) {
        if (held.ok())
            static_cast<void>(host.close(held.value));
        temporary.fail(Failure::path_file_access_error, step);
    }
    if (!held.ok())
        temporary.fail(host.failure_for(held.error, os::Operation::open_destination), step);
    // Looked at under the hold, which no other run writes through: a leftover that holds bytes
    // is not the run's to cut, nor to discard.
    auto now = host.examine(held.value);
    if (!now.ok() || now.value.size != 0) {
        static_cast<void>(host.close(held.value));
        temporary.fail(Failure::path_file_access_error, step);
    }
    channels.temporary_hold = held.value;
}

Replacement replace_source_file(
    os::Host& host, NameResolver& names, Channels& channels, std::string_view second)
{
    const std::string temporary = channels.destination->canonical_name();
    // A link stays a link: the file it designates is replaced, in its own directory.
    std::string target = names.resolve(second).canonical.value_or("");
    if (!target.empty())
        target = host.replaced_name(target);

    // As sed -i does: the font keeps what it allowed, and its owner where the run may set it.
    check_console_keys();
    // Taken from the file that was read, by the name it was read through.
    bool alike = !target.empty() &&
        host.give_attributes(
            channels.temporary_hold, channels.source->info(), channels.source->canonical_name());

    // The mended copy must be on stable storage before the only other copy is deleted.
    check_console_keys();
    if (!host.sync(channels.temporary_hold).ok())
        raise_failure(Failure::device_io_error, Step::sync_temporary);
    check_console_keys();

    // From here to the rename no break is taken: the name is free in between.
    Replacement done;
    if (target.empty() || !host.can_rename(temporary, target).ok()) {
        // The font stays where it is, and its mend in the temporary file.
        done.rename_failed = true;
    } else {
        done.delete_failed = !alike || !host.remove(target, channels.source->identity()).ok();
        auto renamed = host.rename_without_replacing(temporary, target);
        done.rename_failed = !renamed.ok();
        done.temporary_left = renamed.ok() && renamed.value == os::Host::old_name_left;
    }
    // The file has its final name, or stays in the temporary one: no byte depends on the hold.
    static_cast<void>(host.close(std::exchange(channels.temporary_hold, os::no_handle)));
    return done;
}

void discard_temporary_file(os::Host& host, Channels& channels, os::Handle hold)
{
    // Nothing of the font is in it: a refusal leaves a part that the next run refuses in turn.
    static_cast<void>(host.remove_open(hold, channels.destination->canonical_name()));
    static_cast<void>(host.close(hold));
}

}  // namespace charweld
