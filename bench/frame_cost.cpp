// What one frame update costs, call by call, in the staged driver library: idle (a pose in the
// block, no writer, no button), during a trigger pulse (the press frame, the twenty held frames and
// the release frame, the trigger pulled through the simulated radio), and against the real relay
// rewriting the block back to back. Frames follow each other after a short busy wait (so that the
// relay runs through its loop between two reads, and a phase lasts long enough to see the relay's
// CPU); each RunFrame is timed on its own, and every heap allocation on the frame thread is
// counted.
//
// Usage: frame_cost [frames] [--gap US] [--samples DIR]
//   frames         frames timed in each phase (default 100000)
//   --gap US       from the start of one frame to the next, busy waiting (default 20)
//   --samples DIR  also writes every time, one per line in microseconds, to DIR/frame_<phase>.txt
// Run it alone: it uses the fixed names of the block and the runtime, and calls itself vrserver.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/staged_server.h"
#include "ble/accessory/accessory_protocol.h"
#include "sim/host/allocation_counter.h"
#include "sim/pistol/pistol_peripheral.h"
#include "sim/radio/sim_radio.h"

namespace {

using namespace std::chrono_literals;
using bench::Clock;
using bench::Micros;

constexpr uint64_t kPistolAddress = 0x112233445566;
const std::vector<uint8_t> kFire(trovalin::accessory::kFirePacket.begin(),
                                 trovalin::accessory::kFirePacket.end());
constexpr int kPulseFrames = 22;  // press, 20 held frames, release

struct Phase {
    std::vector<double> times;
    uint64_t frames = 0;  // the frames run, timed or not
    uint64_t allocations = 0;
    uint64_t poses = 0;
    uint64_t preempted = 0;         // timed frames during which the scheduler took the CPU away
    double longestUnpreempted = 0;  // the longest of the other timed frames
};

Clock::duration gap = std::chrono::microseconds(20);

// Runs `frames` timed frames; `record(frame time)` tells which of them count.
template <typename Record>
void RunFrames(bench::StagedServer& server, Phase& phase, int frames, Record&& record) {
    const uint64_t allocationsBefore = sim::allocations.load();
    const uint64_t posesBefore = server.Host().poses;
    for (int i = 0; i < frames; ++i) {
        const long preemptionsBefore = bench::Preemptions();
        const Clock::time_point start = Clock::now();
        server.RunFrame();
        const double us = Micros(Clock::now() - start);
        if (record(us)) {
            if (bench::Preemptions() != preemptionsBefore) {
                ++phase.preempted;
            } else {
                phase.longestUnpreempted = std::max(phase.longestUnpreempted, us);
            }
        }
        while (Clock::now() - start < gap) {
        }
    }
    phase.frames += static_cast<uint64_t>(frames);
    phase.allocations += sim::allocations.load() - allocationsBefore;
    phase.poses += server.Host().poses - posesBefore;
}

void Report(const char* what, const Phase& phase, const std::string& samplesFile) {
    bench::PrintSummary(what, phase.times);
    std::printf(
        "  heap allocations on the frame thread: %llu in %llu frames (%.3f per frame); poses "
        "published: %llu\n",
        static_cast<unsigned long long>(phase.allocations),
        static_cast<unsigned long long>(phase.frames),
        static_cast<double>(phase.allocations) / static_cast<double>(phase.frames),
        static_cast<unsigned long long>(phase.poses));
    std::printf(
        "  frame updates preempted by the scheduler: %llu; the longest of the others: %.3f us\n",
        static_cast<unsigned long long>(phase.preempted), phase.longestUnpreempted);
    bench::WriteSamples(samplesFile, phase.times);
}

// Pulls the trigger until the driver reports the press; false if it never does (the session
// did not subscribe).
bool WaitForSubscription(bench::StagedServer& server) {
    sim::Radio& radio = sim::Radio::Get();
    const Clock::time_point deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
        const uint64_t before = server.Host().booleans;
        radio.Notify(kPistolAddress, kFire);
        for (int i = 0; i < 100; ++i) {
            server.RunFrame();
            std::this_thread::sleep_for(1ms);
        }
        if (server.Host().booleans > before) {
            return true;
        }
    }
    return false;
}

}  // namespace

int BenchMain(int argc, char** argv) {
    int frames = 100000;
    int gapMicros = 20;
    std::string dir;
    CLI::App app(
        "What one frame update of the staged driver costs, idle, during trigger pulses "
        "and against the real relay.",
        "frame_cost");
    app.add_option("FRAMES", frames, "Frames timed in each phase (at least 1000)")
        ->capture_default_str();
    app.add_option("--gap", gapMicros,
                   "From the start of one frame to the next, busy waiting, in microseconds")
        ->type_name("US")
        ->capture_default_str();
    app.add_option("--samples", dir,
                   "Also write every time, one per line in microseconds, to DIR/frame_<phase>.txt")
        ->type_name("DIR");
    if (const std::optional<int> exit = bench::ParseCommandLine(app, argc, argv)) {
        return *exit;
    }
    frames = std::max(1000, frames);
    gap = std::chrono::microseconds(std::max(0, gapMicros));
    const auto samplesFile = [&](const char* phase) {
        return dir.empty() ? std::string() : dir + "/frame_" + phase + ".txt";
    };

    sim::Peripheral pistol = sim::PistolPeripheral(kPistolAddress);
    pistol.advertisingInterval = 20ms;
    sim::Radio::Get().AddPeripheral(pistol);

    sim::countAllocations = true;
    const uint64_t beforeActivation = sim::allocations.load();
    bench::StagedServer server;
    if (!server.Error().empty()) {
        std::fprintf(stderr, "%s\n", server.Error().c_str());
        return 1;
    }
    // Shows that the count reaches into the loaded library.
    std::printf("heap allocations counted while loading and activating the driver: %llu\n",
                static_cast<unsigned long long>(sim::allocations.load() - beforeActivation));

    std::vector<double> clock;
    for (int i = 0; i < 100000; ++i) {
        const Clock::time_point start = Clock::now();
        clock.push_back(Micros(Clock::now() - start));
    }
    bench::PrintSummary("the clock itself (two readings, nothing between)", clock);

    // Idle: the block holds a pose, nobody writes it, no button.
    trovalin::WritePose(server.Block(), sim::PoseAt(0.3f, 1.25f, -0.5f), [] {});
    Phase idle;
    idle.times.reserve(frames);
    RunFrames(server, idle, frames, [&](double us) {
        idle.times.push_back(us);
        return true;
    });
    Report("frame update, idle", idle, samplesFile("idle"));

    // During a pulse: pull the trigger, run frames until the press is reported, keep that frame and
    // the 21 after it (held frames and the release), and pull again.
    if (!WaitForSubscription(server)) {
        std::fprintf(stderr, "the driver's BLE session did not subscribe\n");
        return 1;
    }
    Phase pulse;
    pulse.times.reserve(frames + kPulseFrames);
    while (static_cast<int>(pulse.times.size()) < frames) {
        std::this_thread::sleep_for(1ms);  // the release's quiet frame has passed before the pull
        server.RunFrame();
        const uint64_t before = server.Host().booleans;
        sim::Radio::Get().Notify(kPistolAddress, kFire);
        int kept = 0;
        const Clock::time_point deadline = Clock::now() + 1s;
        while (kept < kPulseFrames && Clock::now() < deadline) {
            RunFrames(server, pulse, 1, [&](double us) {
                if (kept == 0 && server.Host().booleans == before) {
                    return false;  // still waiting for the press
                }
                pulse.times.push_back(us);
                ++kept;
                return true;
            });
        }
        if (kept < kPulseFrames) {
            std::fprintf(stderr, "a trigger pull gave no whole pulse within 1 s\n");
            return 1;
        }
    }
    Report("frame update, during a trigger pulse", pulse, samplesFile("pulse"));

    // Against the real relay, which rewrites the block back to back.
    if (!server.StartRelaying()) {
        std::fprintf(stderr, "the relay did not write the block\n");
        return 1;
    }
    Phase relay;
    relay.times.reserve(frames);
    const double relayCpuBefore = bench::ProcessCpuSeconds(server.RelayId());
    const Clock::time_point relayStart = Clock::now();
    RunFrames(server, relay, frames, [&](double us) {
        relay.times.push_back(us);
        return true;
    });
    const double relayWall = std::chrono::duration<double>(Clock::now() - relayStart).count();
    const double relayCpu = bench::ProcessCpuSeconds(server.RelayId()) - relayCpuBefore;
    Report("frame update, the relay writing back to back", relay, samplesFile("relay"));
    std::printf(
        "  frames that published nothing (lock held past the spin): %llu; relay CPU meanwhile "
        "%.0f%% of one core\n",
        static_cast<unsigned long long>(relay.frames - relay.poses), 100.0 * relayCpu / relayWall);
    sim::countAllocations = false;
    return 0;
}

int main(int argc, char** argv) {
    return bench::GuardedMain("frame_cost", BenchMain, argc, argv);
}
