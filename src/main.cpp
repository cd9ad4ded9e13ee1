#include <cstdlib>
#include <exception>

#include "front/run.h"
#include "os/host.h"

int main(int argc, char** argv)
{
    // Whatever happens, the exit status is the one of every run.
    std::set_terminate([] { std::_Exit(255); });
    return charweld::run(argc, argv, charweld::os::this_host());
}
