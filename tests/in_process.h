// A run in the test's own process over the faulty seam (fault_host.h), on real files in a
// directory of its own: for the faults that no real file gives on demand. The first fault of the
// list that matches a call is the one applied.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "fault_host.h"
#include "front/run.h"
#include "harness.h"

namespace charweld::test {

struct InProcess {
    TempDir dir;
    FaultSystem system;
    std::string source;
    int status = 0;

    // The source's name in `dir`: "s", or in a directory of its own below the current one.
    std::string font;
    // The two names of the run. A same-name mend names the source twice; its temporary file is
    // made in `dir`.
    std::string source_path, destination_path;

    explicit InProcess(std::size_t size, bool same_name = false, const std::string& font_directory = "")
        : source(pattern(size, 11))
        , font(font_directory.empty() ? "s" : font_directory + "/s")
        , source_path(dir / font)
        , destination_path(same_name ? source_path : dir / "d")
    {
        if (!font_directory.empty())
            dir.make_directory(font_directory);
        dir.write(font, source);
    }

    void run(const std::vector<Fault>& faults)
    {
        system.faults = faults;
        run_on(system);
    }
    // The run over a system of the test's own in place of `system`, which its output is then in.
    void run_on(FaultSystem& given)
    {
        const char* argv[] = {"charweld", source_path.c_str(), destination_path.c_str(), nullptr};
        // The temporary file of a same-name mend is made in the current directory.
        int back = open(".", O_RDONLY | O_DIRECTORY);
        if (chdir(dir.path().c_str()) != 0)
            throw std::runtime_error("chdir");
        os::posix::PosixHost host(given, os::posix::no_terminals(), os::posix::Terminal::AtEnd::restore);
        status = charweld::run(3, argv, host);
        if (fchdir(back) != 0)
            throw std::runtime_error("chdir back");
        close(back);
    }
    std::string progress() const
    {
        return progress_output(upper_case(source_path), upper_case(destination_path));
    }
    std::string destination() const { return dir.read("d").value_or("<missing>"); }
};

// A source of several blocks of the tail.
inline constexpr std::size_t large_size = 700000;

// The reads of a mend: head, middle, dropped piece, then the tail.
inline constexpr int first_tail_read = 4;

}  // namespace charweld::test
