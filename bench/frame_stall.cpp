// Does the frame update ever hold up the server's frame? Frames run at a fixed rate in the staged
// driver library while a writer rewrites the pose block back to back, and every frame update is
// timed. The writer is the real relay the driver started (by default), or a thread of this process
// doing what the relay does.
//
// Usage: frame_stall [frames] [--writer relay|thread] [--hz N] [--sleeping-reader] [--samples FILE]
//   frames             how many frames to run (default 10000, about 111 s at 90 Hz)
//   --writer           relay (default): the driver's relay against the simulated runtime;
//                      thread: a thread here, WritePose with the relay's 10 ms back-off
//   --hz N             frame rate (default 90)
//   --sleeping-reader  for comparison, read the block with a 10 ms sleep after every failed attempt
//                      on the lock instead of the frame update's own read
//   --samples FILE     also writes every frame update time, one per line in microseconds
// Run it alone: it uses the fixed names of the block and the runtime, and calls itself vrserver.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/staged_server.h"
#include "driver/pose_conversion.h"

namespace {

using namespace std::chrono_literals;
using bench::Clock;
using bench::Micros;

// The reader that sleeps on a held lock, for comparison: acquire with a 10 ms back-off, copy,
// release, convert and publish.
void SleepingReaderFrame(trovalin::SharedPoseBlock& block, sim::CountingHost& host) {
    trovalin::AcquirePoseLock(block, [] { std::this_thread::sleep_for(10ms); });
    vr::TrackedDevicePose_t copy;
    std::memcpy(&copy, &block.pose, sizeof(copy));
    trovalin::ReleasePoseLock(block);
    const vr::DriverPose_t pose = ConvertPose(copy);
    host.TrackedDevicePoseUpdated(1, pose, sizeof(pose));
}

}  // namespace

int BenchMain(int argc, char** argv) {
    int frames = 10000;
    std::string writerName = "relay";
    int hz = 90;
    bool sleepingReader = false;
    std::string samplesFile;
    CLI::App app(
        "Frame update times at a fixed rate while a writer rewrites the pose block back "
        "to back.",
        "frame_stall");
    app.add_option("FRAMES", frames, "How many frames to run")->capture_default_str();
    app.add_option("--writer", writerName,
                   "relay: the driver's relay against the simulated runtime; thread: a thread "
                   "here, WritePose with the relay's 10 ms back-off")
        ->check(CLI::IsMember({"relay", "thread"}))
        ->capture_default_str();
    app.add_option("--hz", hz, "Frame rate (0: the default)")
        ->type_name("N")
        ->capture_default_str();
    app.add_flag("--sleeping-reader", sleepingReader,
                 "For comparison, read the block with a 10 ms sleep after every failed attempt on "
                 "the lock instead of the frame update's own read");
    app.add_option("--samples", samplesFile,
                   "Also write every frame update time, one per line in microseconds")
        ->type_name("FILE");
    if (const std::optional<int> exit = bench::ParseCommandLine(app, argc, argv)) {
        return *exit;
    }
    frames = std::max(1, frames);
    if (hz <= 0) {
        hz = 90;
    }
    const bool relayWriter = writerName != "thread";

    bench::StagedServer server;
    if (!server.Error().empty()) {
        std::fprintf(stderr, "%s\n", server.Error().c_str());
        return 1;
    }
    trovalin::SharedPoseBlock& block = server.Block();

    std::atomic<bool> stop{false};
    uint64_t writes = 0;
    std::thread writer;
    if (relayWriter) {
        if (!server.StartRelaying()) {
            std::fprintf(stderr, "the relay did not write the block\n");
            return 1;
        }
    } else {
        writer = std::thread([&] {
            vr::TrackedDevicePose_t pose = sim::PoseAt(0.0f, 1.25f, -0.5f);
            while (!stop.load(std::memory_order_relaxed)) {
                pose.mDeviceToAbsoluteTracking.m[0][3] = static_cast<float>(writes % 1000);
                trovalin::WritePose(block, pose, [] { std::this_thread::sleep_for(10ms); });
                ++writes;
            }
        });
    }
    const pid_t relay = server.RelayId();
    const uint64_t queriesBefore = server.Runtime().PoseQueries();
    const double relayCpuBefore = bench::ProcessCpuSeconds(relay);

    const Clock::duration period = std::chrono::nanoseconds(1'000'000'000 / hz);
    std::vector<double> updates;
    std::vector<double> lateness;
    std::vector<double> unpreempted;  // the updates during which the scheduler did not step in
    updates.reserve(frames);
    unpreempted.reserve(frames);
    lateness.reserve(frames);
    const uint64_t posesBefore = server.Host().poses;
    const double threadCpuBefore = bench::ThreadCpuSeconds(pthread_self());
    const Clock::time_point begin = Clock::now();
    Clock::time_point deadline = begin;
    for (int frame = 0; frame < frames; ++frame) {
        deadline += period;
        std::this_thread::sleep_until(deadline);
        const long preemptionsBefore = bench::Preemptions();
        const Clock::time_point start = Clock::now();
        lateness.push_back(Micros(start - deadline));
        if (sleepingReader) {
            SleepingReaderFrame(block, server.Host());
        } else {
            server.RunFrame();
        }
        updates.push_back(Micros(Clock::now() - start));
        if (bench::Preemptions() == preemptionsBefore) {
            unpreempted.push_back(updates.back());
        }
        if (Clock::now() > deadline + period) {
            deadline = Clock::now();  // a frame that overran its slot: start afresh
        }
    }
    const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
    const double threadCpu = bench::ThreadCpuSeconds(pthread_self()) - threadCpuBefore;
    const double relayCpu = bench::ProcessCpuSeconds(relay) - relayCpuBefore;
    const uint64_t relayPasses = server.Runtime().PoseQueries() - queriesBefore;
    const uint64_t published = server.Host().poses - posesBefore;
    stop.store(true);
    if (writer.joinable()) {
        writer.join();
    }

    double updateTotal = 0;
    for (double us : updates) {
        updateTotal += us;
    }
    const long delayed =
        std::count_if(updates.begin(), updates.end(), [](double us) { return us > 1000.0; });
    std::printf("reader: %s\n", sleepingReader ? "sleeps 10 ms on a held lock" : "UpdateFrame");
    if (relayWriter) {
        std::printf("writer: the relay process, %.0f passes per second, %.0f%% of one core\n",
                    static_cast<double>(relayPasses) / wall, 100.0 * relayCpu / wall);
    } else {
        std::printf("writer: a thread, %.0f passes per second\n",
                    static_cast<double>(writes) / wall);
    }
    std::printf("frames: %d at %d Hz over %.1f s\n", frames, hz, wall);
    std::printf("frames whose update took more than 1 ms: %ld\n", delayed);
    bench::PrintSummary("frame update", updates);
    bench::PrintSummary("frame update, those the scheduler did not preempt", unpreempted);
    std::printf("frame updates preempted by the scheduler: %zu\n",
                updates.size() - unpreempted.size());
    std::printf("frames that published no pose (lock held past the spin): %llu\n",
                static_cast<unsigned long long>(static_cast<uint64_t>(frames) - published));
    bench::PrintSummary("wake-up lateness of the frame thread (the scheduler, not the driver)",
                        lateness);
    std::printf(
        "frame update CPU: %.4f%% of one core (update times summed), frame thread %.4f%% "
        "(its CPU clock, waking up included)\n",
        100.0 * updateTotal / 1e6 / wall, 100.0 * threadCpu / wall);
    bench::WriteSamples(samplesFile, updates);
    return 0;
}

int main(int argc, char** argv) {
    return bench::GuardedMain("frame_stall", BenchMain, argc, argv);
}
