// The run of charweld, from process start to its exit status.
#pragma once

#include "os/host.h"

namespace charweld {

// Runs charweld on the arguments and gives the exit status, which is always 255.
int run(int argc, const char* const* argv, os::Host host);

}  // namespace charweld
