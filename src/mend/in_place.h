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

// Right after the temporary file is opened as the destination, before anything is written to
// it: it must be a plain file with one link that belongs to the user (75); the second name,
// which the replacement deletes, must not be the temporary file itself (55); and the file is
// held against every other run until it has its final name (70 when another run holds it).
void hold_temporary_file(os::Host& host, NameResolver& names, Channels& channels, std::string_view second);

// What the replacement did; a step that failed is told to the user, and the run goes on.
struct Replacement {
    bool deleted = false;
    bool renamed = false;
};

// After a whole mend into the temporary file: gives it the source's owner, group and
// permissions as far as the run may, makes it durable, deletes the file named by the second
// argument as typed, and gives the temporary file that name, never replacing a file. Only a
// failed sync is a failure, raised before anything is deleted.
Replacement replace_source_file(
    os::Host& host, NameResolver& names, Channels& channels, std::string_view second);

}  // namespace charweld
