// Running out of memory at any point of a run: this test program's operator new fails the n-th
// allocation made while a run is under way, for every n, and the run must still end through
// its one way out, with status 255, a report, and the files as every failure leaves them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "fault_host.h"
#include "front/run.h"
#include "harness.h"

namespace {

// Counts down while armed; the allocation that brings it to zero fails, and only that one.
long countdown = -1;
long allocations = 0;

void* allocate(std::size_t size)
{
    if (countdown >= 0) {
        ++allocations;
        if (--countdown == 0)
            throw std::bad_alloc();
    }
    if (void* memory = std::malloc(size ? size : 1))
        return memory;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size)
{
    return allocate(size);
}
void* operator new[](std::size_t size)
{
    return allocate(size);
}
void operator delete(void* memory) noexcept
{
    std::free(memory);
}
void operator delete[](void* memory) noexcept
{
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept
{
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept
{
    std::free(memory);
}

namespace charweld::test {
namespace {

struct Armed {
    explicit Armed(long n) { countdown = n; }
    ~Armed() { countdown = -1; }
};

TEST(OutOfMemory, EveryAllocationOfARunMayFail)
{
    const std::string source = pattern(300000, 31);
    const std::string good = mended(source);
    int failed_runs = 0;
    int text_failures = 0;
    for (long nth = 1;; ++nth) {
        TempDir dir;
        dir.write("s", source);
        FaultSystem system;
        os::posix::PosixHost host(system);
        std::string s = dir / "s", d = dir / "d";
        const char* argv[] = {"charweld", s.c_str(), d.c_str(), nullptr};
        allocations = 0;
        int status = 0;
        {
            Armed armed(nth);
            status = charweld::run(3, argv, host);
        }
        SCOPED_TRACE("allocation " + std::to_string(nth));
        EXPECT_EQ(status, 255);
        EXPECT_EQ(dir.read("s"), source);
        if (allocations < nth) {
            // Nothing failed: the run needed fewer allocations. The mend is whole.
            EXPECT_TRUE(dir.read("d") == good);
            break;
        }
        ++failed_runs;
        bool memory = system.output.find("\r\nOut of memory in line No line number") != std::string::npos;
        bool text = system.output.find("\r\nOut of string space in line No line number") != std::string::npos;
        EXPECT_TRUE(memory || text) << system.output;
        text_failures += text ? 1 : 0;
        auto destination = dir.read("d");
        EXPECT_TRUE(!destination || good.compare(0, destination->size(), *destination) == 0);
        if (::testing::Test::HasFailure())
            return;
    }
    EXPECT_GT(failed_runs, 5);
    EXPECT_GT(text_failures, 0) << "no allocation of the command line failed";
    std::printf("failed each of the %d allocations of a run in turn (%d while splitting the command line)\n",
        failed_runs, text_failures);
}

}  // namespace
}  // namespace charweld::test
