// What the bench programs share: timing, sample statistics, CPU clocks and the command line.
#pragma once

#include <pthread.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>
#include <exception>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "platform/posix/proc_stat.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

struct Summary {
    std::size_t count = 0;
    double median = 0;
    double p99 = 0;
    double p999 = 0;
    double max = 0;
};

inline Summary Summarize(std::vector<double> samples) {
    Summary summary;
    if (samples.empty()) {
        return summary;
    }
    std::sort(samples.begin(), samples.end());
    const std::size_t n = samples.size();
    const auto at = [&](double p) {
        return samples[std::min(n - 1, static_cast<std::size_t>(p * static_cast<double>(n)))];
    };
    summary.count = n;
    summary.median = at(0.5);
    summary.p99 = at(0.99);
    summary.p999 = at(0.999);
    summary.max = samples.back();
    return summary;
}

// "<what> (<n> samples): median .. us, p99 .. us, max .. us", in microseconds or milliseconds.
inline void PrintSummary(const char* what, const std::vector<double>& microseconds,
                         bool inMilliseconds = false) {
    const Summary s = Summarize(microseconds);
    if (s.count == 0) {
        std::printf("%s: no samples\n", what);
        return;
    }
    const double scale = inMilliseconds ? 1e-3 : 1.0;
    const char* unit = inMilliseconds ? "ms" : "us";
    std::printf("%s (%zu samples): median %.3f %s, p99 %.3f %s, p99.9 %.3f %s, max %.3f %s\n", what,
                s.count, s.median * scale, unit, s.p99 * scale, unit, s.p999 * scale, unit,
                s.max * scale, unit);
}

// One sample a line, in microseconds, for the report's plot. An empty path writes nothing.
inline bool WriteSamples(const std::string& path, const std::vector<double>& microseconds) {
    if (path.empty()) {
        return true;
    }
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return false;
    }
    for (double sample : microseconds) {
        std::fprintf(file, "%.3f\n", sample);
    }
    return std::fclose(file) == 0;
}

// CPU time (user and system) of one thread of this process, in seconds; 0 if it cannot be read.
inline double ThreadCpuSeconds(pthread_t thread) {
    clockid_t clock;
    timespec ts{};
    if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &ts) != 0) {
        return 0.0;
    }
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Involuntary context switches of the calling thread so far: the scheduler taking the CPU away.
inline long Preemptions() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nivcsw;
}

// CPU time (user and system) of a whole process, from /proc, in seconds; 0 if it cannot be read.
inline double ProcessCpuSeconds(pid_t id) {
    const std::optional<platform::ProcessStat> stat =
        platform::ReadProcessStat(static_cast<uint32_t>(id));
    if (!stat) {
        return 0.0;
    }
    return static_cast<double>(stat->userTicks + stat->systemTicks) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The exit code of a bench program given a command line it cannot run.
inline constexpr int kExitUsage = 2;

// Reads the command line into the options `app` declares. Returns the exit code to end with (0
// after --help, kExitUsage after a bad command line, with the message written), or nothing when the
// program goes on.
inline std::optional<int> ParseCommandLine(CLI::App& app, int argc, char** argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& request) {
        return app.exit(request);
    } catch (const CLI::ParseError& error) {
        app.exit(error);
        return kExitUsage;
    }
    return std::nullopt;
}

// Runs a bench program's body: what escapes it is reported on standard error, and the program
// ends with kExitUsage instead of being aborted.
inline int GuardedMain(const char* name, int (*body)(int, char**), int argc, char** argv) noexcept {
    try {
        return body(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", name, error.what());
    } catch (...) {
        std::fprintf(stderr, "%s: unexpected error\n", name);
    }
    return kExitUsage;
}

}  // namespace bench
