// One relay pass (pose query, sorted controller list, roles, locked write) against the simulated
// runtime through the stand-in client library, in this process. Run it alone: it publishes the
// runtime under its fixed name.
#include <benchmark/benchmark.h>

#include <openvr.h>
#include "bench/bench_support.h"
#include "relay/pose_relay.h"
#include "sim/runtime/runtime_state.h"

namespace {

using sim::PoseAt;

void BM_RelayPass(benchmark::State& state) {
    sim::RuntimeState runtime;
    runtime.SetDevice(0, vr::TrackedDeviceClass_HMD, vr::TrackedControllerRole_Invalid, PoseAt(0));
    runtime.SetDevice(1, vr::TrackedDeviceClass_Controller, vr::TrackedControllerRole_RightHand,
                      PoseAt(1));
    runtime.SetDevice(2, vr::TrackedDeviceClass_Controller, vr::TrackedControllerRole_LeftHand,
                      PoseAt(2));
    runtime.SetDevice(3, vr::TrackedDeviceClass_Controller, vr::TrackedControllerRole_Stylus,
                      PoseAt(3));
    runtime.SetServerUp(true);
    vr::EVRInitError error = vr::VRInitError_None;
    vr::IVRSystem* system = vr::VR_Init(&error, vr::VRApplication_Background);
    if (system == nullptr) {
        state.SkipWithError("no simulated runtime");
        return;
    }
    static trovalin::RelayStorage storage;
    static trovalin::SharedPoseBlock block;
    for (auto _ : state) {
        trovalin::RelayPass(*system, block, storage);
        benchmark::DoNotOptimize(block.pose);
    }
    state.SetItemsProcessed(state.iterations());
    vr::VR_Shutdown();
}
BENCHMARK(BM_RelayPass);

}  // namespace
