// The relay program's cost as it runs: the staged driver starts the real relay against the
// simulated runtime (a headset and two controllers); the relay's passes per second (pose queries
// the runtime counted) and its share of the CPU (its user and system time over the wall time) are
// measured while it relays. Then what that does to the rest of the machine: one busy thread per
// core counts the work it gets done in one-second rounds, the relay stopped (SIGSTOP) and relaying
// in turn, so that other load on the machine weighs on both alike.
//
// Usage: relay_cpu_share [seconds] [--valve]
//   seconds: default 5: the relay alone, then as many rounds of each
//   --valve: the relay on Valve's client library (the staged folder's copy with it, built when
//            the OpenVR SDK is found), which loads our client core from a runtime folder
// Run it alone: it uses the fixed names of the block and the runtime, and calls itself vrserver.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/bench_support.h"
#include "bench/staged_server.h"
#include "sim/vrclient/client_runtime.h"

namespace {

using bench::Clock;

// One busy thread per core for `seconds`; the work done, in millions of loop passes.
double BusyWork(int seconds) {
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    std::atomic<bool> stop{false};
    std::vector<uint64_t> passes(static_cast<std::size_t>(cores), 0);
    std::vector<std::thread> threads;
    for (long core = 0; core < cores; ++core) {
        threads.emplace_back([&stop, &count = passes[static_cast<std::size_t>(core)]] {
            uint64_t local = 0;
            uint64_t state = 88172645463325252ull;
            while (!stop.load(std::memory_order_relaxed)) {
                for (int i = 0; i < 4096; ++i) {
                    state ^= state << 13;
                    state ^= state >> 7;
                    state ^= state << 17;
                }
                local += 4096;
            }
            count = local + (state & 1);
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop.store(true);
    double total = 0;
    for (std::size_t i = 0; i < threads.size(); ++i) {
        threads[i].join();
        total += static_cast<double>(passes[i]) / 1e6;
    }
    return total;
}

}  // namespace

int BenchMain(int argc, char** argv) {
    int seconds = 5;
    bool valve = false;
    CLI::App app(
        "The relay program's pass rate and CPU share as it runs, and what it takes from "
        "one busy thread per core.",
        "relay_cpu_share");
    app.add_option("SECONDS", seconds, "The relay alone for that long, then as many rounds of each")
        ->capture_default_str();
    app.add_flag(
        "--valve", valve,
        "The relay on Valve's client library (the staged folder's copy with it, built when "
        "the OpenVR SDK is found), which loads our client core from a runtime folder");
    if (const std::optional<int> exit = bench::ParseCommandLine(app, argc, argv)) {
        return *exit;
    }
    seconds = std::max(1, seconds);
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);

    // The runtime folder first: the relay the driver starts inherits its registry's name.
    sim::ClientRuntimeFolder runtimeFolder;
    std::string driverFolder;
    if (valve) {
        driverFolder = TROVALIN_SDK_STAGE_DIR;
        std::string error;
        if (driverFolder.empty()) {
            std::fprintf(stderr, "--valve: this build found no OpenVR SDK (TROVALIN_OPENVR_SDK)\n");
            return 1;
        }
        if (!runtimeFolder.Create("/tmp/trovalin-bench-runtime-" + std::to_string(getpid()),
                                  TROVALIN_CLIENT_CORE, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
    }
    std::printf("client library: %s\n", valve ? "Valve's" : "the stand-in");

    bench::StagedServer server(driverFolder);
    if (!server.Error().empty()) {
        std::fprintf(stderr, "%s\n", server.Error().c_str());
        return 1;
    }
    const pid_t relay = server.RelayId();
    if (relay == 0) {
        std::fprintf(stderr, "the driver started no relay\n");
        return 1;
    }

    if (!server.StartRelaying()) {
        std::fprintf(stderr, "the relay did not write the block\n");
        return 1;
    }
    const auto relayCpuAndPasses = [&] {
        return std::make_pair(bench::ProcessCpuSeconds(relay), server.Runtime().PoseQueries());
    };

    auto [cpuBefore, queriesBefore] = relayCpuAndPasses();
    Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    auto [cpuAfter, queriesAfter] = relayCpuAndPasses();
    const double cpu = (cpuAfter - cpuBefore) / wall;
    const double passes = static_cast<double>(queriesAfter - queriesBefore) / wall;

    double workStopped = 0;
    double workRelaying = 0;
    double relayingWall = 0;
    double relayingCpu = 0;
    for (int round = 0; round < 2 * seconds; ++round) {
        const bool relaying = round % 2 == 1;
        kill(relay, relaying ? SIGCONT : SIGSTOP);
        std::tie(cpuBefore, queriesBefore) = relayCpuAndPasses();
        start = Clock::now();
        (relaying ? workRelaying : workStopped) += BusyWork(1);
        if (relaying) {
            relayingWall += std::chrono::duration<double>(Clock::now() - start).count();
            relayingCpu += bench::ProcessCpuSeconds(relay) - cpuBefore;
        }
    }
    kill(relay, SIGCONT);

    std::printf("relay passes per second: %.0f\n", passes);
    std::printf(
        "relay CPU: %.0f%% of one core, %.0f%% of this %ld-core machine (%.1f s measured)\n",
        cpu * 100.0, cpu * 100.0 / static_cast<double>(cores), cores, wall);
    std::printf(
        "one busy thread per core, %d one-second rounds each: %.0f M passes with the relay "
        "stopped, "
        "%.0f M with it relaying (%.1f%% less)\n",
        seconds, workStopped, workRelaying, 100.0 * (1.0 - workRelaying / workStopped));
    std::printf("the relay's CPU in the rounds it ran beside them: %.0f%% of one core\n",
                100.0 * relayingCpu / relayingWall);
    return 0;
}

int main(int argc, char** argv) {
    return bench::GuardedMain("relay_cpu_share", BenchMain, argc, argv);
}
