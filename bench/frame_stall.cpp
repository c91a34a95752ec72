// Does the frame update ever hold up the server's frame? A writer thread rewrites the pose block
// back to back, as the relay does, while frames run at 90 Hz; every frame update is timed.
//
// Usage: frame_stall [frames] [--sleeping-reader]
//   frames             how many frames to run (default 2000, about 22 s)
//   --sleeping-reader  for comparison, read the block with a 10 ms sleep after every failed attempt
//                      on the lock instead of the frame update's own read
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "controller_driver.h"
#include "counting_host.h"
#include "driver_state.h"
#include "local_shared_memory.h"
#include "pose_conversion.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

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

double Micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
    int frames = 2000;
    bool sleepingReader = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--sleeping-reader") == 0) {
            sleepingReader = true;
        } else {
            frames = std::max(1, std::atoi(argv[i]));
        }
    }

    sim::CountingHost host;
    sim::LocalSharedMemory memory;
    trovalin::SetSharedMemoryForTesting(&memory);
    vr::InitServerDriverContext(&host);
    ControllerDriver device;
    device.Activate(1);
    trovalin::SharedPoseBlock* block = poseBlock;
    if (block == nullptr) {
        std::fprintf(stderr, "no pose block\n");
        return 1;
    }

    std::atomic<bool> stop{false};
    uint64_t writes = 0;
    std::thread writer([&] {
        vr::TrackedDevicePose_t pose{};
        pose.bPoseIsValid = true;
        pose.bDeviceIsConnected = true;
        while (!stop.load(std::memory_order_relaxed)) {
            pose.mDeviceToAbsoluteTracking.m[0][3] = static_cast<float>(writes % 1000);
            trovalin::WritePose(*block, pose, [] { std::this_thread::sleep_for(10ms); });
            ++writes;
        }
    });

    const Clock::duration period = std::chrono::nanoseconds(1'000'000'000 / 90);
    std::vector<double> updates;
    updates.reserve(frames);
    double longestLateness = 0;
    Clock::time_point deadline = Clock::now();
    for (int frame = 0; frame < frames; ++frame) {
        deadline += period;
        std::this_thread::sleep_until(deadline);
        const Clock::time_point start = Clock::now();
        longestLateness = std::max(longestLateness, Micros(start - deadline));
        if (sleepingReader) {
            SleepingReaderFrame(*block, host);
        } else {
            device.UpdateFrame();
        }
        updates.push_back(Micros(Clock::now() - start));
        if (Clock::now() > deadline + period) {
            deadline = Clock::now();  // a frame that overran its slot: start afresh
        }
    }
    stop.store(true);
    writer.join();
    device.Deactivate();
    vr::CleanupDriverContext();
    trovalin::SetSharedMemoryForTesting(nullptr);

    std::vector<double> sorted = updates;
    std::sort(sorted.begin(), sorted.end());
    const auto percentile = [&](double p) {
        return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * sorted.size()))];
    };
    const long delayed =
        std::count_if(updates.begin(), updates.end(), [](double us) { return us > 1000.0; });
    std::printf("reader: %s\n", sleepingReader ? "sleeps 10 ms on a held lock" : "UpdateFrame");
    std::printf("frames: %d at 90 Hz, writer passes: %llu\n", frames,
                static_cast<unsigned long long>(writes));
    std::printf("frames delayed more than 1 ms: %ld\n", delayed);
    std::printf("frame update: median %.2f us, p99 %.2f us, p99.9 %.2f us, longest %.2f us\n",
                percentile(0.5), percentile(0.99), percentile(0.999), sorted.back());
    std::printf("frames that published no pose (lock held past the spin): %llu\n",
                static_cast<unsigned long long>(frames - host.poses));
    std::printf("longest wake-up lateness of the frame thread (scheduler): %.2f us\n",
                longestLateness);
    return 0;
}
