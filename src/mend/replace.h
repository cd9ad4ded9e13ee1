// Mending a file onto itself: the mend goes into a temporary file in the current directory,
// which then takes the file's place.
#pragma once

#include <string_view>

#include "front/command_tail.h"
#include "front/console.h"
#include "mend/channel.h"
#include "os/host.h"

namespace charweld {

// The same-name rule: the two words, as stored, are the same bytes. Nothing else is looked at.
bool test_same_name(const Argument& source, const Argument& destination);

// After a whole mend into the temporary file: makes it durable, deletes the file named by the
// second argument and gives the temporary file that name, never replacing a file. A delete or
// rename that fails is told in one line and the run goes on; only a failed sync is a failure,
// raised before anything is deleted.
void replace_source_file(os::Host& host, Channels& channels, Console& console, const Argument& second);

}  // namespace charweld
