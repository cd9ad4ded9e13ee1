// Every host error at each of the four openings and at a transfer, injected through the seam into
// an in-process run: the failure number and address each gives, from the table of
// docs/errors.md, written out here again.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>

#include "documented.h"
#include "fault_host.h"
#include "front/run.h"
#include "harness.h"

#include <fcntl.h>
#include <unistd.h>

namespace charweld::test {
namespace {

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
            TempDir dir;
            const std::string font = pattern(1000, 41);
            // What each place needs: a destination that is there to be opened, else missing.
            dir.write("s", font);
            if (at == At::open_destination)
                dir.write("d", "old");
            ErrorAt system(at, row.error);
            const std::string s = dir / "s", d = dir / "d";
            const char* argv[] = {"charweld", s.c_str(), d.c_str(), nullptr};
            int status = 0;
            {
                os::posix::PosixHost host(
                    system, os::posix::no_terminals(), os::posix::Terminal::AtEnd::restore);
                status = charweld::run(3, argv, host);
            }
            EXPECT_EQ(status, 255);
            const std::string& source = font;
            const std::string lines = progress_output(upper_case(s), upper_case(d));
            // The source is never written.
            EXPECT_EQ(dir.read("s"), source);
            if (number == 0) {
                EXPECT_EQ(system.output, lines);
                EXPECT_TRUE(dir.read("d") == mended(source));
                continue;
            }
            EXPECT_EQ(system.output, lines + report(documented_message(number), step_of(at)));
            // A failure at or before the destination's opening leaves it as it was.
            if (at == At::open_destination || at == At::open_source) {
                EXPECT_EQ(dir.read("d"),
                    at == At::open_destination ? std::optional<std::string>("old") : must_not_exist);
            }
        }
    }
}

}  // namespace
}  // namespace charweld::test
