// charweld's benchmark. In each directory it is given (one per file system: the build tree's
// and a tmpfs) it times charweld against cp, cat, dd with 1 MiB blocks, a shell pipeline that
// does the same rewrite, and the write floor (the mended bytes written from a buffer that
// already holds them), in interleaved runs that each write a new file and are each checked byte
// for byte. It counts the system calls of a small mend, measures charweld's peak memory at every
// size and how fast a break ends a large copy, sets the 10 KB mend against a static process that
// does nothing, and prints one table per file system with the targets beside the figures.
//
// Usage: bench CHARWELD WRITE_FLOOR NOOP DIRECTORY...
#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "common.h"

namespace {

using namespace bench;

constexpr std::array<Size, 4> sizes = {{
    {"10 KB", std::size_t{10000}, 41},
    {"1 MiB", std::size_t{1} << 20, 31},
    {"64 MiB", std::size_t{64} << 20, 15},
    {"512 MiB", std::size_t{512} << 20, 15},
}};

// charweld's time over cp's, by file system and size.
const std::map<std::string, std::array<double, sizes.size()>> cp_targets = {
    {"ext4", {0.50, 0.60, 0.95, 0.80}},
    {"tmpfs", {0.50, 0.65, 1.00, 1.05}},
};
constexpr double pipeline_target = 0.30;
// The system calls of a 10 KB mend: what a run needs as it now stands (docs/performance.md counts
// them call by call), into a new destination and in place, with a call or two to spare for the
// heap's growth.
constexpr long syscall_target = 55;
constexpr long same_name_syscall_target = 79;
constexpr double memory_target_kib = 2.5 * 1024;
constexpr double break_target_ms = 50;

// The system calls of a same-name mend of a copy of the source, run from the copy's directory so
// that TEMP.#$% is made beside it, as a batch run from the fonts' directory makes it.
long count_same_name_syscalls(const std::string& charweld, const std::string& source, const std::string& work)
{
    const std::string font = work + "/font.fnt";
    std::filesystem::copy_file(source, font, std::filesystem::copy_options::overwrite_existing);
    const std::filesystem::path here = std::filesystem::current_path();
    std::filesystem::current_path(work);
    long calls = count_syscalls({charweld, "font.fnt", "font.fnt"}, work + "/strace.txt");
    std::filesystem::current_path(here);
    unlink(font.c_str());
    return calls;
}

const char* verdict(double value, double limit)
{
    return value <= limit ? "ok" : "MISS";
}

// A ratio and, where there is one, its target and the verdict; notes a miss.
std::string ratio(double value, const double* target, bool& missed)
{
    char text[48];
    if (target == nullptr) {
        std::snprintf(text, sizeof text, "%.2f", value);
    } else {
        std::snprintf(text, sizeof text, "%.2f (<= %.2f) %s", value, *target, verdict(value, *target));
        missed = missed || value > *target;
    }
    return text;
}

struct Break {
    double milliseconds;
    bool prefixes_correct;
};

// SIGINT during a mend of a 2 GiB sparse source into a new file, 150 ms after the start: the
// median time until the process is gone, and whether every destination is a correct prefix.
Break measure_break(const std::string& charweld, const std::string& work)
{
    std::string sparse = work + "/sparse.fnt";
    std::string destination = work + "/out-break";
    make_sparse_source(sparse);
    std::vector<double> latencies;
    bool prefixes_correct = true;
    for (int attempt = 0; attempt < 5; ++attempt) {
        unlink(destination.c_str());
        pid_t child = start({charweld, sparse, destination});
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        auto sent = Clock::now();
        kill(child, SIGINT);
        wait_for(child);
        latencies.push_back(std::chrono::duration<double>(Clock::now() - sent).count() * 1000);
        prefixes_correct = prefixes_correct && is_mended_prefix(sparse, destination);
    }
    unlink(destination.c_str());
    unlink(sparse.c_str());
    return {median(latencies), prefixes_correct};
}

// What the 10 KB mend costs beyond a process's start and end: in rounds of one mend and one run
// of the no-op process, in a shuffled order, the median of each and of the mend's time over
// the no-op's in the same round.
struct OverNothing {
    double mend_ms, noop_ms, ratio;
};

OverNothing measure_over_nothing(
    const std::string& charweld, const std::string& noop, const std::string& work, std::size_t bytes)
{
    std::string source = work + "/small.fnt";
    std::string destination = work + "/out-small";
    make_source(source, bytes);
    std::vector<double> mends, noops;
    std::mt19937 shuffler(2);
    for (int round = 0; round < 200; ++round) {
        bool mend_first = (shuffler() & 1) != 0;
        for (int turn = 0; turn < 2; ++turn) {
            unlink(destination.c_str());
            if ((turn == 0) == mend_first)
                mends.push_back(run({charweld, source, destination}).seconds);
            else
                noops.push_back(run({noop}).seconds);
        }
    }
    unlink(destination.c_str());
    unlink(source.c_str());
    return {median(mends) * 1000, median(noops) * 1000, median(round_ratios(mends, noops))};
}

// Measures everything in `directory`, prints its table and returns whether a target was missed.
bool measure(const std::string& charweld, const std::string& noop, const std::vector<Command>& commands,
    const std::string& directory)
{
    std::string work = make_private_directory(directory);
    std::string file_system = file_system_name(work);
    auto targets = cp_targets.find(file_system);
    std::printf("%s, in %s (load average %s)\n", file_system.c_str(), work.c_str(), load_average().c_str());
    std::printf("%-8s", "size");
    for (const auto& command : commands)
        std::printf(" %10s", command.name.c_str());
    std::printf("   %-20s %-11s %-20s %-9s %s\n", "charweld/cp", "by round", "charweld/pipeline", "floor/cp",
        "peak memory");

    bool missed = false;
    std::vector<long> memory;
    long calls = -1, same_name_calls = -1, cp_calls = -1;
    std::string source = work + "/source.fnt";
    for (std::size_t index = 0; index < sizes.size(); ++index) {
        const Size& size = sizes[index];
        make_source(source, size.bytes);
        auto times = time_interleaved(commands, source, work, size.rounds);
        std::map<std::string, double> medians;
        std::map<std::string, const std::vector<double>*> runs;
        std::printf("%-8s", size.label);
        for (std::size_t k = 0; k < commands.size(); ++k) {
            runs[commands[k].name] = &times[k];
            medians[commands[k].name] = median(times[k]);
            std::printf(" %10s", milliseconds(medians[commands[k].name]).c_str());
        }

        std::string destination = work + "/out";
        long peak = peak_memory_kib({charweld, source, destination});
        unlink(destination.c_str());
        memory.push_back(peak);
        if (index == 0) {
            calls = count_syscalls({charweld, source, destination}, work + "/strace.txt");
            unlink(destination.c_str());
            cp_calls = count_syscalls({"cp", source, destination}, work + "/strace.txt");
            unlink(destination.c_str());
            same_name_calls = count_same_name_syscalls(charweld, source, work);
        }
        unlink(source.c_str());

        double charweld_time = medians["charweld"];
        const double* cp_target = targets != cp_targets.end() ? &targets->second[index] : nullptr;
        std::string vs_cp = ratio(charweld_time / medians["cp"], cp_target, missed);
        std::string vs_pipeline = ratio(charweld_time / medians["pipeline"], &pipeline_target, missed);
        auto by_round = round_ratios(*runs["charweld"], *runs["cp"]);
        char spread[32];
        std::snprintf(spread, sizeof spread, "%.2f-%.2f", quantile(by_round, 0.25), quantile(by_round, 0.75));
        char rss[48];
        std::snprintf(rss, sizeof rss, "%.2f MiB (<= 2.5) %s", static_cast<double>(peak) / 1024,
            verdict(static_cast<double>(peak), memory_target_kib));
        missed = missed || peak < 0 || static_cast<double>(peak) > memory_target_kib;
        std::printf("   %-20s %-11s %-20s %-9.2f %s\n", vs_cp.c_str(), spread, vs_pipeline.c_str(),
            medians["floor"] / medians["cp"], rss);
        std::fflush(stdout);
    }

    if (calls < 0) {
        std::printf("system calls: strace is not installed (Debian: strace)\n");
    } else {
        std::printf("system calls, 10 KB mend: charweld %ld (<= %ld) %s, in place %ld (<= %ld) %s; cp %ld\n",
            calls, syscall_target, verdict(static_cast<double>(calls), static_cast<double>(syscall_target)),
            same_name_calls, same_name_syscall_target,
            verdict(static_cast<double>(same_name_calls), static_cast<double>(same_name_syscall_target)),
            cp_calls);
        missed = missed || calls > syscall_target || same_name_calls > same_name_syscall_target;
    }
    std::printf("peak memory is flat: %s\n", memory.back() - memory.front() < 1536 ? "yes" : "NO");
    OverNothing over = measure_over_nothing(charweld, noop, work, sizes.front().bytes);
    std::printf(
        "10 KB mend against a static no-op process: %.3f ms, no-op %.3f ms, %.3f ms more (%.2f times)\n",
        over.mend_ms, over.noop_ms, over.mend_ms - over.noop_ms, over.ratio);

    Break stop = measure_break(charweld, work);
    std::printf(
        "break during a 2 GiB copy: ended in %.1f ms (<= %.0f) %s; destination a correct prefix: %s\n",
        stop.milliseconds, break_target_ms, verdict(stop.milliseconds, break_target_ms),
        stop.prefixes_correct ? "yes" : "NO");
    missed = missed || stop.milliseconds > break_target_ms || !stop.prefixes_correct;
    std::printf("load average at the end: %s\n\n", load_average().c_str());
    remove_private_directory(work);
    return missed;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: bench CHARWELD WRITE_FLOOR NOOP DIRECTORY...\n");
        return 2;
    }
    const std::string charweld = argv[1];
    const std::string noop = argv[3];
    std::vector<Command> commands = {charweld_command(charweld)};
    for (auto& command : reference_commands(argv[2]))
        commands.push_back(std::move(command));
    commands.insert(commands.end() - 1, pipeline_command());

    std::printf("charweld benchmark: %s\n", charweld.c_str());
    std::printf(
        "whole-process wall times, medians of interleaved runs (%d to %d a command), warm page cache;\n"
        "the floor is a static process writing the mended bytes from a buffer filled beforehand\n\n",
        sizes.back().rounds, sizes.front().rounds);
    bool missed = false;
    for (int k = 4; k < argc; ++k)
        missed = measure(charweld, noop, commands, argv[k]) || missed;
    std::printf("%s\n", missed ? "some targets were missed (MISS above)" : "every target met");
    return 0;
}
