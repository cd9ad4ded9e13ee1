// Mending a file onto itself: the mend goes into a temporary file in the current directory,
// which then takes the file's place.
#pragma once

#include <string_view>

#include "mend/canonical_name.h"
#include "mend/channel.h"
#include "os/host.h"

namespace charweld {

// The same-name rule: the two words, as stored, are the same bytes. Nothing else is looked at.
bool test_same_name(std::string_view source, std::string_view destination);

// Before the font is opened: a mend in place is for a regular file (or a missing one, which
// is created); a FIFO, a device or a socket is refused (75), as it would be after the opening.
void refuse_special_font(os::Host& host, NameResolver& names, std::string_view name);
void refuse_special_font(const Channels& channels);

// Right after the temporary file is opened as the destination, before anything is written to
// it: it must be a plain file with one link that belongs to the user (75); the second name,
// which the replacement deletes, must not be the temporary file itself (55); the file is held
// against every other run until it has its final name (70 when another run holds it); and it
// must be empty, since a leftover that holds bytes may be the only copy of a font (75).
void hold_temporary_file(os::Host& host, NameResolver& names, Channels& channels, std::string_view second);

// What the replacement did; a step that failed is told to the user, and the run goes on.
struct Replacement {
    bool delete_failed = false;   // the font is still there
    bool rename_failed = false;   // the mended copy is in the temporary file
    bool temporary_left = false;  // renamed, but the temporary file's name still leads to it too
};

// After a whole mend into the temporary file: gives it the source's owner, group, permissions,
// access list and attributes as far as the run may, makes it durable, deletes the font (the
// file the second argument designates, the target of a link) and gives the temporary file its
// name, never replacing a file. Nothing is deleted where the rename could not follow, where
// the copy would allow other access than the font, or where the name no longer designates the
// file that was read. Only a failed sync is a failure, raised before anything is deleted.
Replacement replace_source_file(
    os::Host& host, NameResolver& names, Channels& channels, std::string_view second);

// At the end of a run that failed or was broken off while it held its temporary file: the font
// is as it was, and the part of its mend goes, so that the next run is not refused for it.
void discard_temporary_file(os::Host& host, Channels& channels, os::Handle hold);

}  // namespace charweld
