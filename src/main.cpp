#include <cstdlib>
#include <exception>

#include <unistd.h>

#include "front/run.h"
#include "os/host.h"

int main(int argc, char** argv)
{
    // Whatever happens, the exit status is the one of every run.
    std::set_terminate([] { _exit(255); });
    return charweld::run(argc, argv, charweld::os::real_host());
}
