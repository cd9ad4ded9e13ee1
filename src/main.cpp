#include <exception>

#include <malloc.h>
#include <unistd.h>

#include "front/run.h"
#include "os/host.h"

int main(int argc, char** argv)
{
    // Whatever happens, the exit status is the one of every run.
    std::set_terminate([] { _exit(255); });
    // The heap is never given back before the exit, which frees it anyway.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    return charweld::run(argc, argv, charweld::os::real_host());
}
