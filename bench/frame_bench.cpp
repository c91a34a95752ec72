// Costs of the frame path: the pose conversion alone, and a whole frame update against a host that
// only counts (so that the host's own bookkeeping is not measured).
#include <atomic>

#include <benchmark/benchmark.h>

#include "driver/controller_driver.h"
#include "driver/driver_state.h"
#include "driver/pose_conversion.h"
#include "sim/host/counting_host.h"
#include "sim/host/local_shared_memory.h"

namespace {

vr::TrackedDevicePose_t SamplePose() {
    // 35 degrees about (3, 1, -2), somewhere in the room, moving.
    vr::TrackedDevicePose_t pose{};
    const float rows[3][4] = {{0.935411453f, 0.345342636f, 0.075788483f, 0.3f},
                              {-0.267836362f, 0.832069755f, -0.485719681f, 1.1f},
                              {-0.230801016f, 0.434048831f, 0.870822906f, -0.7f}};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 4; ++j) {
            pose.mDeviceToAbsoluteTracking.m[i][j] = rows[i][j];
        }
    }
    pose.vVelocity = {{0.1f, -0.2f, 0.05f}};
    pose.eTrackingResult = vr::TrackingResult_Running_OK;
    pose.bPoseIsValid = true;
    pose.bDeviceIsConnected = true;
    return pose;
}

void BM_ConvertPose(benchmark::State& state) {
    vr::TrackedDevicePose_t pose = SamplePose();
    for (auto _ : state) {
        benchmark::DoNotOptimize(pose);
        vr::DriverPose_t converted = ConvertPose(pose);
        benchmark::DoNotOptimize(converted);
    }
}
BENCHMARK(BM_ConvertPose);

// An activated device reading an in-process block that holds a pose.
class ActiveDevice {
public:
    ActiveDevice() {
        trovalin::SetSharedMemoryForTesting(&memory_);
        vr::InitServerDriverContext(&host_);
        device_.Activate(1);
        trovalin::WritePose(*poseBlock, SamplePose(), [] {});
    }
    ~ActiveDevice() {
        device_.Deactivate();
        vr::CleanupDriverContext();
        trovalin::SetSharedMemoryForTesting(nullptr);
    }
    ControllerDriver& Device() { return device_; }
    const sim::CountingHost& Host() const { return host_; }

private:
    sim::CountingHost host_;
    sim::LocalSharedMemory memory_;
    ControllerDriver device_;
};

// The common frame: no button event, the pose read, converted and published.
void BM_UpdateFrame(benchmark::State& state) {
    ActiveDevice active;
    for (auto _ : state) {
        active.Device().UpdateFrame();
    }
    state.counters["poses"] = static_cast<double>(active.Host().poses);
}
BENCHMARK(BM_UpdateFrame);

// All three buttons pulsing: the latches are set before every frame, so each frame takes three
// events and every 22nd frame reports three presses and three releases.
void BM_UpdateFrameWithPulses(benchmark::State& state) {
    ActiveDevice active;
    for (auto _ : state) {
        fireEvent.store(true);
        ejectMagEvent.store(true);
        loadMagEvent.store(true);
        active.Device().UpdateFrame();
    }
    state.counters["reports"] = static_cast<double>(active.Host().booleans + active.Host().scalars);
}
BENCHMARK(BM_UpdateFrameWithPulses);

}  // namespace
