// The mend: a copy of the source whose prologue is rewritten.
#pragma once

#include <string_view>

#include "mend/canonical_name.h"
#include "mend/channel.h"
#include "os/host.h"

namespace charweld {

// What the destination is.
enum class DestinationKind {
    ordinary,   // any file the user names, through links as the host resolves them
    temporary,  // the temporary file of a same-name mend: made new, the run's own
};

// Opens the source and the destination into `channels`, writes the rewritten prologue and the
// rest of the source, and closes both. A failure is raised with the channels as it found them,
// for the end of the run to close, except that a destination that refused its writes is closed
// at once (nothing more can reach it). For the temporary destination, `replaced_name` is the
// file the replacement will delete.
void mend_font_file(os::Host& host, NameResolver& names, Channels& channels, std::string_view source_name,
    std::string_view destination_name, DestinationKind kind, std::string_view replaced_name = {});

}  // namespace charweld
