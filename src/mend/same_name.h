// Mending a file onto itself: the mend goes into a temporary file in the current directory,
// which then takes the file's place.
#pragma once

#include <string_view>

#include "mend/canonical_name.h"
#include "mend/channel.h"
#include "os/host.h"

namespace charweld {

// Whether the run is a same-name mend: the two words, as stored (upper-cased), are the same
// bytes. Nothing else is looked at.
bool test_same_name(std::string_view source, std::string_view destination);

// Before the font is opened: a same-name mend is for a regular file (or a missing one, which
// is created); a FIFO, a device or a socket is refused (75), as it would be after the opening.
void refuse_special_font(os::Host& host, NameResolver& names, std::string_view name);
void refuse_special_font(const Channels& channels);

// Right after the font is opened, in place of the destination's opening: the temporary file
// `name` is made new, private to the run until its replacement. A file already under that name
// is never opened, cut or removed: it may be another run's, on this machine or another one
// that shares the directory, or the only copy of a font that a killed run left (70 where
// another run is using it, else 75). The font under the temporary name, or a second name that
// would have the replacement delete the mend, is 55.
void open_temporary_file(
    os::Host& host, NameResolver& names, Channels& channels, std::string_view name, std::string_view second);

// What the replacement did; a step that failed is told to the user, and the run goes on.
struct Replacement {
    bool delete_failed = false;   // the font is as it was: it was not deleted
    bool rename_failed = false;   // the mend did not take the font's name
    bool temporary_left = false;  // a temporary file of the run stays: a second name of the
                                  // mend, or the mend beside the font it did not replace
};

// After a whole mend into the temporary file: gives it the owner, group, permissions, access
// list and attributes of the file that was read, as far as the run may, and makes it durable;
// moves it into the font's directory, where it is not there already; then deletes the font
// (the file the second argument designates, the target of a link) and gives the mend its
// name, never replacing a file. Nothing is deleted before the mend has reached the font's
// directory, where the copy would allow other access than the font, or where the font has
// changed since it was opened (its name leads to another file, or to the same one rewritten).
// Where the font stays as it was, the mend goes. Only a failed sync is a failure, raised before
// anything is moved or deleted.
Replacement replace_source_file(
    os::Host& host, NameResolver& names, Channels& channels, std::string_view second);

// At the end of a run that failed or was broken off while it held its temporary file: the font
// is as it was, and the part of its mend goes, so that the next run is not refused for it.
void discard_temporary_file(os::Host& host, Channels& channels, os::Handle hold);

}  // namespace charweld
