#include "mend/same_name.h"

#include <string>

#include "base/break_request.h"
#include "base/failure.h"
#include "base/texts.h"

namespace charweld {
namespace {

const std::string temporary_name(texts::temporary_name);

// The failure of the temporary file's making, before or after the host's call.
[[noreturn]] void refuse_temporary(Failure failure)
{
    raise_failure(failure, Step::open_destination);
}

[[noreturn]] void refuse_temporary(os::Files& files, int error)
{
    refuse_temporary(files.failure_for(error, os::Operation::create_destination));
}

// The same file, with the same size, last write and last change as when its stat was taken.
bool is_unchanged(const os::Files& files, const os::FileInfo& now, const os::FileInfo& then)
{
    return files.is_same_file(now, then) && os::unchanged_since(now, then);
}

// What stands under the temporary name, which a new file could not take: another run's, in use
// (70), anything else (75), or nothing any more by the time it is looked at.
enum class Taken { in_use, other, gone };

// Another run makes its file before it writes it, writes it from its first flush on, and holds
// it (and, once it has exchanged it with its font, the font under that name) until it is done:
// a plain file that is empty or held is that run's in use, and so is one become another file
// by the time it is looked at (that run has just renamed its mend to its font). Anything else is
// taken: a leftover, maybe the only copy of a font, or another user's file.
Taken what_stands_under(os::Files& files, os::Handle here)
{
    auto named = files.fstatat(here, temporary_name, os::Look::entry_afresh);
    if (!named.ok())
        return files.is_missing(named.error) ? Taken::gone : Taken::other;
    if (named.value.kind != os::FileKind::regular)
        return Taken::other;
    if (named.value.size == 0)
        return Taken::in_use;
    auto lock = files.test_lock(here, temporary_name);
    if (!lock.ok())
        return files.is_missing(lock.error) ? Taken::gone : Taken::other;
    if (lock.value.held)
        return Taken::in_use;
    // Unlocked, it may be another run's that was renamed to its font and closed since it was
    // opened here: then the name no longer leads to it.
    auto now = files.fstatat(here, temporary_name, os::Look::entry_afresh);
    if (!now.ok())
        return files.is_missing(now.error) ? Taken::gone : Taken::other;
    return files.is_same_file(now.value, lock.value.file) ? Taken::other : Taken::in_use;
}

// The temporary file, made new. Where the name was taken and is gone when looked at, another
// run has just renamed its file away, and the name is tried once more: taken again and gone
// again, something stands there that cannot be seen (wine hides a link that leads nowhere).
os::Handle make_temporary_file(os::Files& files, os::Handle here)
{
    for (int tries = 1;; ++tries) {
        auto created = files.create_private(here, temporary_name);
        if (created.ok())
            return created.value;
        if (created.error != os::error::exists)
            refuse_temporary(files, created.error);
        Taken taken = what_stands_under(files, here);
        if (taken == Taken::in_use)
            refuse_temporary(Failure::permission_denied);
        if (taken == Taken::other || tries == 2)
            refuse_temporary(Failure::path_file_access_error);
    }
}

// Where the second name leads: the font's directory, held, and the name in it. A name that leads
// to no directory leaves the font where it is; any other refusal is the temporary file's.
void find_font_entry(
    os::Files& files, InPlace& in_place, const SourceChannel& font, const ResolvedName& second)
{
    if (!second.canonical)
        return;
    auto entry = files.entry_of(os::no_handle, second.path);
    if (!entry.ok()) {
        if (files.is_missing(entry.error))
            return;
        refuse_temporary(files, entry.error);
    }
    in_place.font_directory.reset(entry.value.directory);
    in_place.font_name = entry.value.name;
    in_place.font_there = entry.value.found && files.is_same_file(entry.value.entry, font.info());
}

// Whether the name in `at`, looked at as `look` says, designates `file`.
bool names_file(os::Files& files, os::Handle at, const std::string& name, const os::FileInfo& file,
    os::Look look = os::Look::entry)
{
    auto named = files.fstatat(at, name, look);
    return named.ok() && files.is_same_file(named.value, file);
}

// Removes the run's temporary file from the directory it is in by now, and tells whether it
// went; the run has settled it either way.
bool remove_mend(os::Files& files, InPlace& in_place)
{
    in_place.settled = true;
    os::Handle at = in_place.mend_moved ? in_place.font_directory.get() : in_place.here.get();
    return files.remove_open(in_place.mend.get(), at, temporary_name).ok();
}

// Gives the mend what the font allows, read through the font's handle, and tells whether the
// mend now allows exactly that: what it got is read back, not foretold.
bool give_what_the_font_allows(os::Files& files, const InPlace& in_place)
{
    auto wanted = files.attributes_of(in_place.font.get());
    if (!wanted.ok())
        return false;
    files.give_attributes(in_place.mend.get(), wanted.value);
    auto given = files.attributes_of(in_place.mend.get());
    return given.ok() && given.value == wanted.value;
}

// The steps of the replacement, each told in `done`.
class Replacing {
public:
    Replacing(os::Files& files, const SourceChannel& font, InPlace& in_place)
        : files_(files), font_(font), in_place_(in_place)
    {
    }

    Replacement done;

    // The mend goes into the font's directory, by a rename that replaces nothing: that it can
    // reach the font's name is shown by doing it, not foretold from device numbers, mounts or
    // volumes, which overlays, FUSE, wine and bind mounts contradict. Its new name is made
    // durable before the font's is touched.
    bool move_into_font_directory()
    {
        auto mend = files_.fstat(in_place_.mend.get());
        if (mend.ok() && names_file(files_, directory(), temporary_name, mend.value)) {
            in_place_.mend_moved = true;
            return true;
        }
        auto moved = files_.renameat(in_place_.here.get(), temporary_name, directory(), temporary_name,
            os::Rename::without_replacing, in_place_.mend.get());
        left_behind(moved);
        if (!moved.ok())
            return false;
        in_place_.mend_moved = true;
        static_cast<void>(files_.sync(directory()));
        return true;
    }

    // The mend and the font exchange their names: the font's name is never free. The font, now
    // under the temporary name, is removed once it is shown to be the very file that was read,
    // through the handle held on it; anything else that had taken the font's name in the
    // meantime is given its name back. False where the file system cannot exchange two names.
    bool exchange()
    {
        auto swapped = exchange_names();
        if (!swapped.ok() && swapped.error == os::error::unsupported)
            return false;
        if (!swapped.ok()) {
            keep_font();
            return true;
        }
        auto held = files_.fstat(in_place_.font.get());
        auto now = files_.fstatat(directory(), temporary_name, os::Look::entry);
        bool was_font = held.ok() && now.ok() && files_.is_same_file(now.value, held.value) &&
            held.value.size == font_.info().size && held.value.modified == font_.info().modified;
        if (was_font) {
            in_place_.settled = true;
            done.temporary_left = !files_.remove(directory(), temporary_name, now.value).ok();
        } else if (exchange_names().ok()) {
            keep_font();
        } else {
            // The mend keeps the font's name, and what had taken it stays beside it.
            in_place_.settled = true;
            done.temporary_left = true;
        }
        static_cast<void>(files_.sync(directory()));
        return true;
    }

    // Where two names cannot be exchanged: the font is deleted, where it may be replaced and is
    // unchanged under its name, and the mend renamed to its name, never replacing a file, so
    // that where the font stays the rename fails too. The name is free in between.
    void delete_and_rename(bool may_replace)
    {
        // The font is no longer held: a deletion of it (on Windows) must be alone with it.
        in_place_.font.reset();
        done.delete_failed = !may_replace || !files_.remove(directory(), name(), font_.info()).ok();
        auto renamed = files_.renameat(directory(), temporary_name, directory(), name(),
            os::Rename::without_replacing, in_place_.mend.get());
        done.rename_failed = !renamed.ok();
        left_behind(renamed);
        static_cast<void>(files_.sync(directory()));
        if (done.delete_failed && done.rename_failed)
            remove_mend();
        else
            in_place_.settled = true;
    }

    // The font is as it was: its mend goes, so that the next run in the directory starts
    // afresh.
    void keep_font()
    {
        done.delete_failed = done.rename_failed = true;
        remove_mend();
    }

    // The font's name, looked at afresh, still leads to the very file that was read, unchanged.
    [[nodiscard]] bool font_unchanged_under_its_name() const
    {
        auto now = files_.fstatat(directory(), name(), os::Look::entry_afresh);
        return now.ok() && is_unchanged(files_, now.value, font_.info());
    }

private:
    void remove_mend()
    {
        if (!charweld::remove_mend(files_, in_place_))
            done.temporary_left = true;
    }

    os::Result<int> exchange_names()
    {
        return files_.renameat(
            directory(), temporary_name, directory(), name(), os::Rename::exchange, os::no_handle);
    }

    // A rename by a link whose old name could not be taken away leaves a second name of the
    // mend.
    void left_behind(const os::Result<int>& renamed)
    {
        done.temporary_left =
            done.temporary_left || (renamed.ok() && renamed.value == os::Files::old_name_left);
    }

    [[nodiscard]] os::Handle directory() const { return in_place_.font_directory.get(); }
    [[nodiscard]] const std::string& name() const { return in_place_.font_name; }

    os::Files& files_;
    const SourceChannel& font_;
    InPlace& in_place_;
};

}  // namespace

bool test_same_name(std::string_view source, std::string_view destination)
{
    return source == destination;
}

void open_same_name(os::Files& files, Channels& channels, InPlace& in_place, const ResolvedName& font,
    const ResolvedName& second, const ResolvedName& temporary)
{
    // A same-name mend is for a regular file (or a missing one, which is not found): a FIFO, a
    // device or a socket is refused before the opening, which would wait for a FIFO's writer.
    check_console_keys();
    if (font.canonical) {
        auto named = files.fstatat(os::no_handle, font.path, os::Look::through_links);
        if (named.ok() &&
            (named.value.kind == os::FileKind::device || named.value.kind == os::FileKind::other))
            raise_failure(Failure::path_file_access_error, Step::open_source);
    }
    open_source_channel(files, channels, font);
    const SourceChannel& source = *channels.source;
    if (!source.is_regular_file())
        raise_failure(Failure::path_file_access_error, Step::open_source);

    check_console_keys();
    if (!temporary.canonical)
        refuse_temporary(temporary.failure);
    // The second name is the one the replacement replaces: it must not be the mend's own (the
    // two differ only in case, say, on a file system that tells case apart).
    const os::NameRules& rules = files.name_rules();
    if (same_canonical_name(source.canonical_name(), *temporary.canonical, rules) ||
        (second.canonical && same_canonical_name(*second.canonical, *temporary.canonical, rules)))
        refuse_temporary(Failure::file_already_open);
    auto here = files.open_directory(os::no_handle, ".");
    if (!here.ok())
        refuse_temporary(files, here.error);
    in_place.here.reset(here.value);
    // The font itself under the temporary name (a link, or a name Windows shortens to it).
    if (names_file(files, here.value, temporary_name, source.info(), os::Look::through_links))
        refuse_temporary(Failure::file_already_open);

    // The font's directory and the font are held first: where no handle is left for them,
    // nothing has been made. They count as part of the temporary file's making.
    find_font_entry(files, in_place, source, second);
    auto font_duplicate = files.duplicate(source.handle());
    if (!font_duplicate.ok())
        refuse_temporary(files, font_duplicate.error);
    in_place.font.reset(font_duplicate.value);

    // Held in use, the font tells another run that finds it under the temporary name, once the
    // exchange has put it there, that it is this run's.
    files.lock(in_place.font.get());
    os::Handle created = make_temporary_file(files, here.value);
    // The run's own from here: whatever ends the run before its replacement removes it.
    in_place.mend.reset(created);

    auto info = files.fstat(created);
    if (!info.ok())
        refuse_temporary(files.failure_for(info.error, os::Operation::transfer));
    // Where the second name is not the font's, it may be the mend's (temp.#$% TEMP.#$% where
    // case matters, or a link to it).
    if (in_place.font_directory.is_open() && !in_place.font_there &&
        names_file(files, in_place.font_directory.get(), in_place.font_name, info.value))
        refuse_temporary(Failure::file_already_open);
    auto writer = files.duplicate(created);
    if (!writer.ok())
        refuse_temporary(files, writer.error);
    channels.destination.emplace(files, writer.value, info.value);
}

Replacement replace_source_file(os::Files& files, Channels& channels, InPlace& in_place)
{
    const SourceChannel& font = *channels.source;
    Replacing replacing(files, font, in_place);

    // The mended copy must be on stable storage before it can take the font's name.
    check_console_keys();
    if (!files.sync(in_place.mend.get()).ok())
        raise_failure(Failure::device_io_error, Step::sync_temporary);
    check_console_keys();

    // From here to the end no break is taken.
    if (!in_place.font_directory.is_open() || !replacing.move_into_font_directory()) {
        replacing.keep_font();
        return replacing.done;
    }
    // As sed -i does, in the font's directory: the mend gets everything the font allows, its
    // owner where the run may set it, read through the font's own handle, and takes the font's
    // place only where it then allows exactly that: another user's font is never taken. A font
    // that delivered other than its size at the opening has changed since, or its file system
    // told a size it did not have: it stays.
    bool may_replace = in_place.font_there && font.position() == font.size_at_opening() &&
        give_what_the_font_allows(files, in_place);
    if (!(may_replace && replacing.font_unchanged_under_its_name() && replacing.exchange()))
        replacing.delete_and_rename(may_replace);
    return replacing.done;
}

void discard_temporary_file(os::Files& files, InPlace& in_place)
{
    // Nothing of the font is in it: a refusal leaves a part that the next run refuses in turn.
    if (!in_place.mend.is_open() || in_place.settled)
        return;
    static_cast<void>(remove_mend(files, in_place));
}

}  // namespace charweld
