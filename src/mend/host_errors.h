// The one table from host errors (errno values) to failure numbers.
#pragma once

#include "front/failure.h"

namespace charweld {

// What the program was doing when the host refused.
enum class Operation {
    open_source,         // opening an existing source
    open_destination,    // opening an existing destination
    create_source,       // creating a missing source
    create_destination,  // creating a missing destination
    reopen_source,       // opening a source just created
    reopen_destination,  // opening a destination just created
    transfer,            // reading, writing, cutting, closing, examining an open file
};

Failure failure_for(int error, Operation operation);

}  // namespace charweld
