// Mending a file onto itself: the mend goes into a temporary file in the current directory,
// which then takes the file's place.
#pragma once

#include <string>
#include <string_view>

#include "mend/canonical_name.h"
#include "mend/channel.h"
#include "mend/descriptor.h"
#include "os/host.h"

namespace charweld {

// Whether the run is a same-name mend: the two words, as stored (upper-cased), are the same
// bytes. Nothing else is looked at.
bool test_same_name(std::string_view source, std::string_view destination);

// What a same-name mend holds from its opening to its end, so that every step after the
// opening acts on the files and directories it found there, whatever their names lead to by
// then: the current directory, where the temporary file is made; the directory the second name
// leads to and the name in it, where the mend takes the font's place; the font, so that what it
// allows is read from the file that was read; and the temporary file, the run's own from its
// making until it has its final name.
struct InPlace {
    explicit InPlace(os::Files& files) : here(files), font_directory(files), font(files), mend(files) { }

    Descriptor here;
    Descriptor font_directory;  // not open where the second name leads to no directory
    std::string font_name;
    bool font_there = false;  // the font's directory shows the font under that name
    Descriptor font;
    Descriptor mend;
    bool mend_moved = false;  // the mend is in the font's directory
    bool settled = false;     // the replacement is done: the mend is no longer the run's to remove
};

// In place of the two openings of a mend between two names: the font (`font`, the first name)
// is opened as the source and must be a regular file, and the temporary file (`temporary`) is
// made new in the current directory as the destination, private to the run until its
// replacement. A file already under that name is never opened, cut or removed: it may be
// another run's, on this machine or another one that shares the directory, or the only copy of
// a font that a killed run left (70 where another run is using it, else 75). The font under the
// temporary name, or a second name (`second`) that would have the replacement take the mend's
// own name, is 55.
void open_same_name(os::Files& files, Channels& channels, InPlace& in_place, const ResolvedName& font,
    const ResolvedName& second, const ResolvedName& temporary);

// What the replacement did; a step that failed is told to the user, and the run goes on.
struct Replacement {
    bool delete_failed = false;  // the font is as it was: it was not deleted
    bool rename_failed = false;  // the mend did not take the font's name
    // A `TEMP.#$%` of the run stays: the mend (in the current directory or the font's), a
    // second name of it, or the font that the exchange put under that name.
    bool temporary_left = false;
};

// After a whole mend into the temporary file: makes it durable; moves it into the font's
// directory, where it is not there already; there gives it everything the font allows, read
// through the font's own handle, and keeps the font wherever the mend then allows other than
// the font; then exchanges it with the font under the font's name, the font's name never free,
// and removes the font from the temporary name once it is shown to be the very file that was
// read, or, where the file system cannot exchange two names, deletes the font (unchanged since
// it was read) and renames the mend to its name, never replacing a file. Where the font stays
// as it was, the mend goes, unless the second name led to no file and the mend took it. Only a
// failed sync is a failure, raised before anything is moved or deleted.
Replacement replace_source_file(os::Files& files, Channels& channels, InPlace& in_place);

// At the end of every run: where the run made its temporary file and no replacement settled
// it (the run failed or was broken off), the font is as it was, and the part of its mend goes,
// so that the next run is not refused for it.
void discard_temporary_file(os::Files& files, InPlace& in_place);

}  // namespace charweld
