#include <cstdlib>
#include <exception>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "front/run.h"
#include "os/host.h"

int main(int argc, char** argv)
{
    // Whatever happens, the exit status is the one of every run.
    std::set_terminate([] { std::_Exit(255); });
#ifdef __GLIBC__
    // The heap is never given back before the exit, which frees it anyway.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
#endif
    return charweld::run(argc, argv, charweld::os::this_host());
}
