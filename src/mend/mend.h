// The mend: a copy of the source whose prologue is rewritten.
#pragma once

#include "mend/channel.h"

namespace charweld {

// With both channels open: writes the rewritten prologue and the rest of the source into the
// destination, and closes both. A failure is raised with the channels as it found them, for the
// end of the run to close, except that a destination that refused its writes is closed at once
// (nothing more can reach it).
void mend_font_file(Channels& channels);

}  // namespace charweld
