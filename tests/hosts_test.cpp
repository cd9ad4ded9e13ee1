// The host: how it takes the system's answers, each given through the seam to an in-process run.
// Its error table at each of the four openings and at a transfer, the failures a refused opening
// or write gives, short writes, failed closes and interrupted calls, and what no table names (no
// memory, an unexpected error).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>

#include "documented.h"
#include "fault_host.h"
#include "harness.h"
#include "in_process.h"

#include <fcntl.h>
#include <unistd.h>

namespace charweld::test {
namespace {

// ---- the error table ----

// Every host error at each of the four openings and at a transfer: the failure number and address
// each gives, from the table of docs/errors.md, written out here again.
enum class At {
    open_source,
    open_destination,
    create_destination,
    reopen_destination,
    transfer,
};
constexpr At every_place[] = {
    At::open_source, At::open_destination, At::create_destination, At::reopen_destination, At::transfer};

const char* name_of(At at)
{
    static const char* const names[] = {"the source's opening", "the destination's opening",
        "the destination's creation", "the destination's reopening", "a transfer"};
    return names[static_cast<int>(at)];
}

// The system gives `error` at one place of the run. At an opening, the open call of that opening
// fails; an opening is told by the file it names and by what came before: a creation is an open
// that may create, a reopening any open after the file's creation. At a transfer, the first read
// of the source fails.
class ErrorAt : public FaultSystem {
public:
    ErrorAt(At at, int error) : at_(at), error_(error)
    {
        if (at == At::transfer)
            faults.push_back({.call = Call::read, .nth = 1, .error = error});
    }

    os::Result<int> openat(int at, const char* path, int flags, mode_t mode) override
    {
        std::string_view name(path);
        bool source = name.ends_with("/s"), destination = name.ends_with("/d");
        if ((source || destination) && left_ > 0) {
            bool creating = (flags & O_CREAT) != 0;
            bool reopening = !creating && created_.contains(std::string(name));
            At kind = source ? At::open_source
                : creating   ? At::create_destination
                : reopening  ? At::reopen_destination
                             : At::open_destination;
            if (at_ == kind) {
                --left_;
                if (creating)
                    created_.insert(std::string(name));
                return {-1, error_};
            }
            if (creating)
                created_.insert(std::string(name));
        }
        return FaultSystem::openat(at, path, flags, mode);
    }

private:
    At at_;
    int error_;
    int left_ = 1;
    std::set<std::string> created_;
};

// A cell of the table: a failure number, or 0 for none (the run mends).
struct Row {
    const char* name;
    int error;
    int cells[5];  // in the order of `every_place`
};

// docs/errors.md, the Linux table.
const Row linux_table[] = {
    {"ENOENT", ENOENT, {53, 0, 76, 53, 57}},
    {"ENOTDIR", ENOTDIR, {76, 76, 76, 76, 75}},
    {"ELOOP", ELOOP, {76, 76, 76, 76, 75}},
    {"EACCES", EACCES, {75, 75, 75, 75, 75}},
    {"EPERM", EPERM, {75, 75, 75, 75, 75}},
    {"EISDIR", EISDIR, {75, 75, 75, 75, 75}},
    {"EINVAL", EINVAL, {75, 75, 75, 75, 75}},
    {"EBADF", EBADF, {75, 75, 75, 75, 75}},
    {"EEXIST", EEXIST, {75, 67, 53, 67, 75}},
    {"EROFS", EROFS, {70, 70, 70, 70, 70}},
    {"ETXTBSY", ETXTBSY, {70, 70, 70, 70, 70}},
    {"EBUSY", EBUSY, {70, 70, 70, 70, 70}},
    {"EWOULDBLOCK", EWOULDBLOCK, {70, 70, 70, 70, 70}},
    {"EDEADLK", EDEADLK, {70, 70, 70, 70, 70}},
    {"ENOSPC", ENOSPC, {67, 67, 67, 67, 61}},
    {"EDQUOT", EDQUOT, {67, 67, 67, 67, 61}},
    {"EFBIG", EFBIG, {63, 63, 61, 63, 61}},
    {"EOVERFLOW", EOVERFLOW, {63, 63, 63, 63, 63}},
    {"EIO", EIO, {57, 57, 57, 57, 57}},
    {"ENXIO", ENXIO, {68, 68, 68, 68, 68}},
    {"ENODEV", ENODEV, {68, 68, 68, 68, 68}},
    {"ENOMEDIUM", ENOMEDIUM, {71, 71, 71, 71, 71}},
    {"EMEDIUMTYPE", EMEDIUMTYPE, {72, 72, 72, 72, 72}},
    {"EMFILE", EMFILE, {75, 67, 67, 67, 75}},
    {"ENFILE", ENFILE, {75, 67, 67, 67, 75}},
    {"ENAMETOOLONG", ENAMETOOLONG, {64, 64, 64, 64, 64}},
    {"ENOMEM", ENOMEM, {7, 7, 7, 7, 7}},
    {"EINTR", EINTR, {0, 0, 0, 0, 0}},
    // Any other: two the table names nowhere.
    {"EPROTO", EPROTO, {75, 67, 67, 67, 75}},
    {"EXDEV", EXDEV, {75, 67, 67, 67, 75}},
};

// The address of each place: the source's openings, the destination's, the first read.
const char* step_of(At at)
{
    switch (at) {
    case At::open_source:
        return "0100";
    case At::open_destination:
    case At::create_destination:
    case At::reopen_destination:
        return "0110";
    case At::transfer:
        break;
    }
    return "0120";
}

TEST(HostErrors, EachErrorAtEachOpeningAndAtATransferGivesItsDocumentedFailure)
{
    for (const Row& row : linux_table) {
        for (std::size_t column = 0; column < std::size(every_place); ++column) {
            At at = every_place[column];
            int number = row.cells[column];
            SCOPED_TRACE(std::string(row.name) + " at " + name_of(at));
            InProcess mend(1000);
            // What each place needs: a destination that is there to be opened, else missing.
            if (at == At::open_destination)
                mend.dir.write("d", "old");
            ErrorAt system(at, row.error);
            mend.run_on(system);
            EXPECT_EQ(mend.status, 255);
            const std::string& source = mend.source;
            const std::string lines = mend.progress();
            // The source is never written.
            EXPECT_EQ(mend.dir.read("s"), source);
            if (number == 0) {
                EXPECT_EQ(system.output, lines);
                EXPECT_TRUE(mend.dir.read("d") == mended(source));
                continue;
            }
            EXPECT_EQ(system.output, lines + report(documented_message(number), step_of(at)));
            // A failure at or before the destination's opening leaves it as it was.
            if (at == At::open_destination || at == At::open_source) {
                EXPECT_EQ(mend.dir.read("d"),
                    at == At::open_destination ? std::optional<std::string>("old") : must_not_exist);
            }
        }
    }
}

TEST(Hosts, NoFreeDescriptorDependsOnTheChannel)
{
    InProcess destination(500);
    destination.run({{.call = Call::open, .on = "/d", .error = EMFILE}});
    EXPECT_EQ(destination.system.output, destination.progress() + report("Too many files", "0110"));

    InProcess source(500);
    source.run({{.call = Call::open, .nth = 1, .error = ENFILE}});
    EXPECT_EQ(source.system.output, source.progress() + report("Path/File access error", "0100"));
    EXPECT_FALSE(source.dir.read("d"));
}

TEST(Hosts, DeviceErrorsAtOpening)
{
    const std::pair<int, const char*> cases[] = {{EIO, "Device I/O error"}, {ENXIO, "Device unavailable"},
        {ENOMEDIUM, "Disk not ready"}, {EMEDIUMTYPE, "Disk-media error"}, {EBUSY, "Permission denied"},
        {ENAMETOOLONG, "Bad file name"}};
    for (auto [error, message] : cases) {
        InProcess mend(500);
        mend.run({{.call = Call::open, .on = "/d", .error = error}});
        EXPECT_EQ(mend.system.output, mend.progress() + report(message, "0110")) << error;
    }
}

TEST(Hosts, ACreatedFileMissingAtItsReopeningIsNotFound)
{
    InProcess mend(500);
    // Opening the destination: missing, created, then missing again.
    mend.run({{.call = Call::open, .on = "/d", .nth = 1, .error = ENOENT},
        {.call = Call::open, .on = "/d", .nth = 3, .error = ENOENT}});
    EXPECT_EQ(mend.system.output, mend.progress() + report("File not found", "0110"));
}

TEST(Hosts, WriteAndTruncateErrorsMapToTheirFailures)
{
    struct Case {
        Call call;
        int error;
        std::size_t size;
        const char* message;
        const char* step;
    };
    const Case cases[] = {
        {Call::write, ENOSPC, large_size, "Disk full", "0150"},
        {Call::write, EDQUOT, large_size, "Disk full", "0150"},
        {Call::write, EFBIG, large_size, "Disk full", "0150"},
        {Call::write, EIO, large_size, "Device I/O error", "0150"},
        {Call::write, ENOSPC, 500, "Disk full", "0170"},
        {Call::ftruncate, EIO, 500, "Device I/O error", "0170"},
        {Call::ftruncate, EPERM, large_size, "Path/File access error", "0150"},
    };
    for (const auto& c : cases) {
        InProcess mend(c.size);
        mend.dir.write("d", "old");
        mend.run({{.call = c.call, .nth = 1, .error = c.error}});
        EXPECT_EQ(mend.system.output, mend.progress() + report(c.message, c.step)) << c.error;
        // The truncation comes first: a failed write leaves an empty file, a failed truncation the
        // old one.
        EXPECT_EQ(mend.destination(), c.call == Call::ftruncate ? "old" : "");
    }
}

// ---- calls continued, closed, made again ----

// A regular file that takes fewer bytes than it is given, none included, is full.
TEST(Hosts, ShortWriteToAFileIsAFullDiskAndClosesItAtOnce)
{
    struct Case {
        const char* what;
        Fault fault;
        std::size_t kept;
    };
    const Case cases[] = {
        {"a part taken", {.call = Call::write, .nth = 1, .error = 0, .accept = 1000}, 1000},
        {"nothing taken", {.call = Call::write, .nth = 1, .error = 0, .deliver_nothing = true}, 0},
    };
    for (const Case& c : cases) {
        InProcess mend(large_size);
        mend.dir.write("d", "old content");
        mend.run({c.fault});
        EXPECT_EQ(mend.system.output, mend.progress() + report("Disk full", "0150")) << c.what;
        EXPECT_TRUE(mend.destination() == mended(mend.source).substr(0, c.kept)) << c.what;
        EXPECT_EQ(mend.system.count(Call::write), 1) << c.what << ": no write may follow the short one";
    }
}

TEST(Hosts, ShortWritesToAPipeAreContinued)
{
    InProcess mend(large_size);
    mend.system.pipe_destination = true;
    mend.run({{.call = Call::write, .nth = 1, .error = 0, .persistent = true, .accept = 4096}});
    EXPECT_EQ(mend.system.output, mend.progress());
    EXPECT_TRUE(mend.destination() == mended(mend.source));
}

TEST(Hosts, AFailingCloseIsReportedAfterTheBytesAreWritten)
{
    InProcess mend(1000);
    // The destination's closes: the creation's, then the one after the mend.
    mend.run({{.call = Call::close, .on = "/d", .nth = 2, .error = EIO}});
    EXPECT_EQ(mend.system.output, mend.progress() + report("Device I/O error", "0170"));
    EXPECT_TRUE(mend.destination() == mended(mend.source));
}

TEST(Hosts, InterruptedCallsAreRetriedAndAnInterruptedCloseIsNoFailure)
{
    for (Call call : {Call::open, Call::read, Call::write, Call::ftruncate, Call::close}) {
        InProcess mend(large_size);
        mend.run({{.call = call, .nth = call == Call::close ? 3 : 2, .error = EINTR}});
        EXPECT_EQ(mend.system.output, mend.progress()) << static_cast<int>(call);
        EXPECT_TRUE(mend.destination() == mended(mend.source));
    }
}

// ---- what no table names ----

TEST(Hosts, OutOfMemoryAndUnexpectedErrorsStillEndTheRunWith255)
{
    InProcess memory(large_size);
    memory.run({{.call = Call::read, .nth = first_tail_read, .action = [] { throw std::bad_alloc(); }}});
    EXPECT_EQ(memory.status, 255);
    EXPECT_EQ(memory.system.output, memory.progress() + report("Out of memory", "0020"));
    EXPECT_TRUE(memory.destination() == mended(memory.source).substr(0, 128));

    InProcess unexpected(500);
    // The source's first stat.
    unexpected.run({{.call = Call::fstat, .on = "/s", .action = [] { throw std::runtime_error("?"); }}});
    EXPECT_EQ(unexpected.status, 255);
    EXPECT_EQ(unexpected.system.output, unexpected.progress() + report("Unprintable error", "00FF"));
}

}  // namespace
}  // namespace charweld::test
