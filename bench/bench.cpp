// charweld's benchmark: checks every output byte for byte, then times charweld against cp,
// cat and a shell pipeline that does the same rewrite, alternating runs; counts system calls,
// measures peak memory and how fast a break ends a large copy. Prints one table with the
// targets beside the figures.
//
// Usage: bench CHARWELD WORK_DIRECTORY
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Size {
    const char* label;
    std::size_t bytes;
    int rounds;
};

const Size sizes[] = {
    {"10 KB", std::size_t{10000}, 41},
    {"1 MiB", 1 << 20, 31},
    {"64 MiB", 64 << 20, 11},
    {"512 MiB", std::size_t{512} << 20, 7},
};

// Targets: charweld / cp and charweld / pipeline, by size label (64 MiB has none).
const std::map<std::string, std::pair<double, double>> targets = {
    {"10 KB", {0.6, 0.3}},
    {"1 MiB", {0.7, 0.3}},
    {"512 MiB", {1.0, 0.25}},
};
constexpr int syscall_target = 45;
constexpr double memory_target_kib = 2.5 * 1024;
constexpr double break_target_ms = 50;

[[noreturn]] void die(const std::string& what)
{
    std::fprintf(stderr, "bench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

// Files are made and compared a block at a time, so that the benchmark's own memory stays small
// (a forked child starts with its parent's resident set).
constexpr std::size_t block = 1 << 20;

void make_source(const std::string& path, std::size_t size, unsigned seed)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<char> bytes(block);
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
    for (std::size_t done = 0; done < size;) {
        for (std::size_t i = 0; i < block; i += 8) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            std::memcpy(bytes.data() + i, &state, 8);
        }
        std::size_t part = std::min(block, size - done);
        out.write(bytes.data(), static_cast<std::streamsize>(part));
        done += part;
    }
    if (!out)
        die("writing " + path);
}

// Reads `length` bytes at `offset` (fewer at the end of the file).
std::string read_part(std::ifstream& in, std::size_t offset, std::size_t length)
{
    std::string bytes(length, '\0');
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(bytes.data(), static_cast<std::streamsize>(length));
    bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return bytes;
}

std::size_t file_size(const std::string& path)
{
    struct stat status { };
    return stat(path.c_str(), &status) == 0 ? static_cast<std::size_t>(status.st_size) : 0;
}

// True when `output` holds `source` from `from` on, starting at its byte `at`.
bool same_tail(std::ifstream& source, std::size_t from, std::ifstream& output, std::size_t at)
{
    for (;;) {
        std::string expected = read_part(source, from, block);
        std::string got = read_part(output, at, block);
        if (expected != got)
            return false;
        if (expected.empty())
            return true;
        from += expected.size();
        at += got.size();
    }
}

// The output is the source copied (`mends` false) or mended.
bool output_is_right(const std::string& source_path, const std::string& output_path, bool mends)
{
    std::ifstream source(source_path, std::ios::binary), output(output_path, std::ios::binary);
    if (!mends)
        return file_size(source_path) == file_size(output_path) && same_tail(source, 0, output, 0);
    std::string prologue =
        read_part(source, 0, 80) + std::string("ational\r\n\x1a", 10) + read_part(source, 80, 38);
    return read_part(output, 0, prologue.size()) == prologue &&
        same_tail(source, 220, output, prologue.size());
}

// The argv of exec, pointing into `argv`.
std::vector<char*> argument_vector(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    return args;
}

struct Result {
    double seconds = 0;
    int status = 0;
};

// Runs argv with standard output sent to `output` (a path), standard input from /dev/null.
Result run(const std::vector<std::string>& argv, const std::string& output = "/dev/null")
{
    std::vector<char*> args = argument_vector(argv);
    auto start = Clock::now();
    pid_t child = fork();
    if (child < 0)
        die("fork");
    if (child == 0) {
        int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        if (out < 0 || in < 0)
            _exit(127);
        dup2(out, STDOUT_FILENO);
        dup2(in, STDIN_FILENO);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            die("waitpid");
    Result result;
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string quoted(const std::string& path)
{
    return "'" + path + "'";
}

struct Tool {
    std::string name;
    std::function<Result(const std::string& source, const std::string& destination)> run;
    bool mends;  // its output is the mended font, not a copy
};

std::string milliseconds(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, seconds < 0.01 ? "%.2f ms" : "%.1f ms", seconds * 1000);
    return text;
}

std::string verdict(double value, double limit)
{
    return value <= limit ? "ok" : "MISS";
}

// strace -c's total of system calls for one run, or -1 without strace.
long count_syscalls(const std::vector<std::string>& argv, const std::string& work)
{
    std::string log = work + "/strace.txt";
    unlink(argv.back().c_str());
    std::vector<std::string> traced = {"strace", "-f", "-c", "-o", log};
    traced.insert(traced.end(), argv.begin(), argv.end());
    if (run(traced).status == 127)
        return -1;
    std::ifstream in(log);
    std::string line, last;
    while (std::getline(in, line))
        if (line.find("total") != std::string::npos)
            last = line;
    if (last.empty())
        return -1;
    // "100.00    0.000000           0        44         3 total": calls is the fourth field.
    std::istringstream fields(last);
    std::string percent, seconds, usecs;
    long calls = -1;
    fields >> percent >> seconds >> usecs >> calls;
    return calls;
}

// The peak resident memory of the program itself, read at its exit stop: a child's ru_maxrss
// would count the memory of the process that forked it too.
long peak_memory_kib(const std::vector<std::string>& argv)
{
    std::vector<char*> args = argument_vector(argv);
    pid_t child = fork();
    if (child == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDIN_FILENO);
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);  // stopped at the exec
    ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACEEXIT);
    ptrace(PTRACE_CONT, child, nullptr, nullptr);
    long peak = -1;
    while (waitpid(child, &status, 0) == child && WIFSTOPPED(status)) {
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            std::ifstream proc("/proc/" + std::to_string(child) + "/status");
            for (std::string line; std::getline(proc, line);)
                if (line.rfind("VmHWM:", 0) == 0)
                    peak = std::stol(line.substr(6));
        }
        int pass = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
        ptrace(PTRACE_CONT, child, nullptr, pass);
    }
    return peak;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench CHARWELD WORK_DIRECTORY\n");
        return 2;
    }
    const std::string charweld = argv[1];
    const std::string work = argv[2];
    mkdir(work.c_str(), 0755);

    const std::vector<Tool> tools = {
        {"charweld",
            [&](auto& s, auto& d) {
                return run({charweld, s, d});
            },
            true},
        {"cp",
            [](auto& s, auto& d) {
                return run({"cp", s, d});
            },
            false},
        {"cat",
            [](auto& s, auto& d) {
                return run({"cat", s}, d);
            },
            false},
        {"pipeline",
            [](auto& s, auto& d) {
                std::string script = "{ head -c 80 " + quoted(s) +
                    "; printf 'ational\\r\\n\\032'; tail -c +81 " + quoted(s) +
                    " | head -c 38; tail -c +221 " + quoted(s) + "; } > " + quoted(d);
                return run({"sh", "-c", script});
            },
            true},
    };

    std::printf("charweld benchmark: %s, work in %s\n", charweld.c_str(), work.c_str());
    std::printf("whole-process wall time, medians of alternating runs, warm page cache\n\n");
    std::printf("%-8s %11s %11s %11s %11s   %-20s %-20s %s\n", "size", "charweld", "cp", "cat", "pipeline",
        "charweld/cp", "charweld/pipeline", "peak memory");

    bool missed = false;
    std::vector<long> memory;
    for (const Size& size : sizes) {
        std::string source = work + "/source-" + std::to_string(size.bytes) + ".fnt";
        make_source(source, size.bytes, static_cast<unsigned>(size.bytes));

        // Every output is checked before anything is timed (this also warms the cache).
        for (const auto& tool : tools) {
            std::string destination = work + "/out-" + tool.name;
            unlink(destination.c_str());
            tool.run(source, destination);
            if (!output_is_right(source, destination, tool.mends)) {
                std::printf("%s gave a wrong result for %s\n", tool.name.c_str(), size.label);
                return 1;
            }
        }

        // Each run writes a new file: the cost of freeing an old one would only add noise.
        std::map<std::string, std::vector<double>> times;
        for (int round = 0; round < size.rounds; ++round)
            for (std::size_t k = 0; k < tools.size(); ++k) {
                const Tool& tool = tools[(k + static_cast<std::size_t>(round)) % tools.size()];
                std::string destination = work + "/out-" + tool.name;
                unlink(destination.c_str());
                times[tool.name].push_back(tool.run(source, destination).seconds);
            }
        unlink((work + "/out-charweld").c_str());
        long peak = peak_memory_kib({charweld, source, work + "/out-charweld"});
        memory.push_back(peak);

        double cw = median(times["charweld"]);
        double cp = median(times["cp"]);
        double pipe = median(times["pipeline"]);
        char vs_cp[40], vs_pipe[40];
        auto target = targets.find(size.label);
        if (target != targets.end()) {
            std::snprintf(vs_cp, sizeof vs_cp, "%.2f (<= %.2f) %s", cw / cp, target->second.first,
                verdict(cw / cp, target->second.first).c_str());
            std::snprintf(vs_pipe, sizeof vs_pipe, "%.2f (<= %.2f) %s", cw / pipe, target->second.second,
                verdict(cw / pipe, target->second.second).c_str());
            missed = missed || cw / cp > target->second.first || cw / pipe > target->second.second;
        } else {
            std::snprintf(vs_cp, sizeof vs_cp, "%.2f", cw / cp);
            std::snprintf(vs_pipe, sizeof vs_pipe, "%.2f", cw / pipe);
        }
        char rss[40];
        std::snprintf(rss, sizeof rss, "%.2f MiB (<= 2.5) %s", static_cast<double>(peak) / 1024,
            verdict(static_cast<double>(peak), memory_target_kib).c_str());
        missed = missed || static_cast<double>(peak) > memory_target_kib;
        std::printf("%-8s %11s %11s %11s %11s   %-20s %-20s %s\n", size.label, milliseconds(cw).c_str(),
            milliseconds(cp).c_str(), milliseconds(median(times["cat"])).c_str(), milliseconds(pipe).c_str(),
            vs_cp, vs_pipe, rss);
        for (const auto& tool : tools)
            unlink((work + "/out-" + tool.name).c_str());
        if (size.bytes > (std::size_t{1} << 20))
            unlink(source.c_str());
    }

    // System calls for a 10 KB mend with redirected output.
    std::string small = work + "/source-10000.fnt";
    long calls = count_syscalls({charweld, small, work + "/out-strace"}, work);
    long cp_calls = count_syscalls({"cp", small, work + "/out-strace"}, work);
    if (calls < 0) {
        std::printf("\nsystem calls: strace is not installed (Debian: strace)\n");
    } else {
        std::printf("\nsystem calls, 10 KB mend: charweld %ld (<= %d) %s; cp %ld\n", calls, syscall_target,
            verdict(static_cast<double>(calls), syscall_target).c_str(), cp_calls);
        missed = missed || calls > syscall_target;
    }
    std::printf("peak memory is flat: %s\n", memory.back() - memory.front() < 1536 ? "yes" : "NO");

    // The break: SIGINT during a copy of a 2 GiB sparse source, until the process is gone.
    std::string sparse = work + "/sparse.fnt";
    {
        int fd = open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ftruncate(fd, 0x7FFFFFF0LL) != 0)
            die("making the sparse source");
        std::string head(4096, '\0');
        for (std::size_t i = 0; i < head.size(); ++i)
            head[i] = static_cast<char>(i * 131 + 7);
        if (pwrite(fd, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size()))
            die("writing the sparse source");
        close(fd);
    }
    std::vector<double> latencies;
    bool prefixes_correct = true;
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::string destination = work + "/out-break";
        unlink(destination.c_str());
        pid_t child = fork();
        if (child == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDIN_FILENO);
            execl(charweld.c_str(), charweld.c_str(), sparse.c_str(), destination.c_str(),
                static_cast<char*>(nullptr));
            _exit(127);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        auto sent = Clock::now();
        kill(child, SIGINT);
        int status = 0;
        waitpid(child, &status, 0);
        latencies.push_back(std::chrono::duration<double>(Clock::now() - sent).count());
        // A prefix of the mended source: its bytes match, and it stops short of the end.
        std::size_t written = file_size(destination);
        std::ifstream from(sparse, std::ios::binary), to(destination, std::ios::binary);
        std::string prologue =
            read_part(from, 0, 80) + std::string("ational\r\n\x1a", 10) + read_part(from, 80, 38);
        bool prefix = written > prologue.size() && written < 0x7FFFFFF0LL - 92 &&
            read_part(to, 0, prologue.size()) == prologue &&
            read_part(to, prologue.size(), written - prologue.size()) ==
                read_part(from, 220, written - prologue.size());
        prefixes_correct = prefixes_correct && prefix;
        unlink(destination.c_str());
    }
    unlink(sparse.c_str());
    double latency = median(latencies);
    std::printf(
        "break during a 2 GiB copy: ended in %.1f ms (<= %.0f) %s; destination a correct prefix: %s\n",
        latency * 1000, break_target_ms, verdict(latency * 1000, break_target_ms).c_str(),
        prefixes_correct ? "yes" : "NO");
    missed = missed || latency * 1000 > break_target_ms || !prefixes_correct;

    std::printf("\n%s\n", missed ? "some targets were missed (MISS above)" : "every target met");
    return 0;
}
