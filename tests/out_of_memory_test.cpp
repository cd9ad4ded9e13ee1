// Running out of memory at any point of a run: this test program's operator new fails the n-th
// allocation made while a run is under way, for every n, and the run must still end through
// its one way out, with status 255, a report, and the files as every failure leaves them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <regex>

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

// Each allocation that fails gives the failure of the step it belongs to, as the README tells
// them: 14 at 0010 while the command line is split, 7 at 0020 everywhere else. Each run's whole
// output tells the step its allocation belongs to, and the steps must follow in the run's order. The argument
// array is the run's first allocation, before the split; the lines of the console come after
// it (a line that memory ran out for is not written); the mend's allocations come after the
// progress line, and no allocation of the split comes after the console's.
TEST(OutOfMemory, EveryAllocationOfARunMayFail)
{
    const std::string source = pattern(300000, 31);
    const std::string good = mended(source);
    // Per allocation: a (the array, or the start of the progress line), s (the split), b (the
    // banner), p (the progress line), m (the mend).
    std::string phases;
    for (long nth = 1;; ++nth) {
        TempDir dir;
        dir.write("s", source);
        FaultSystem system;
        os::posix::PosixHost host(system, os::posix::no_terminals(), os::posix::Terminal::AtEnd::restore);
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
        // What stood before the report: the console's lines as far as memory let them be
        // written, up to the whole banner and progress line.
        const std::string memory = report("Out of memory", "0020");
        const std::string lines = progress_output(upper_case(s), upper_case(d));
        const std::string& out = system.output;
        std::string before = out.size() >= memory.size() ? out.substr(0, out.size() - memory.size()) : "";
        bool ends_in_memory =
            out.size() >= memory.size() && out.compare(before.size(), memory.size(), memory) == 0;
        char phase = '?';
        if (out == banner + report("Out of string space", "0010"))
            phase = 's';
        // A report alone would be a failure before the banner that waited for no step of its
        // own: the split's and the array's come after the banner, and the banner's own lines
        // show as far as they got.
        else if (ends_in_memory && !before.empty() && lines.compare(0, before.size(), before) == 0)
            phase = before == lines             ? 'm'
                : before == banner              ? 'a'
                : before.size() < banner.size() ? 'b'
                                                : 'p';
        EXPECT_NE(phase, '?') << system.output;
        phases += phase;
        auto destination = dir.read("d");
        EXPECT_TRUE(!destination || good.compare(0, destination->size(), *destination) == 0);
        if (phase != 'm') {
            EXPECT_FALSE(destination) << "a file was touched before the progress line";
        }
        if (::testing::Test::HasFailure())
            return;
    }
    // In the order of the steps, each in one stretch: the array, the split, the banner (a
    // report after part of it), what comes before the progress line (after the whole banner),
    // the progress line, the mend. An allocation of the split that gave 7 at 0020 would stand
    // between the split and the banner, one of the array that gave 14 at 0010 before the split.
    EXPECT_TRUE(std::regex_match(phases, std::regex("as+b+a*p*m+"))) << phases;
    EXPECT_GT(std::count(phases.begin(), phases.end(), 'm'), 5) << phases;
    std::printf("failed each allocation of a run in turn: %s\n", phases.c_str());
}

}  // namespace
}  // namespace charweld::test
