// The frame path allocates nothing: every operator new on the thread that runs the frames is
// counted, and frames with presses, releases, held pulses, published poses, a held lock and no
// block are run between two readings of the count. (The BLE thread that activation starts allocates
// as it starts up, at a moment of its own; it is not the frame path.)
#include <gtest/gtest.h>

#include "driver/controller_driver.h"
#include "driver/device_provider.h"
#include "driver/driver_state.h"
#include "sim/host/allocation_counter.h"
#include "sim/host/counting_host.h"
#include "sim/host/local_shared_memory.h"

namespace {

TEST(FramePath, AllocatesNothing) {
    sim::countAllocations = true;
    sim::CountingHost host;
    sim::LocalSharedMemory memory;
    trovalin::SetSharedMemoryForTesting(&memory);
    ASSERT_EQ(deviceProvider.Init(&host), vr::VRInitError_None);
    ControllerDriver* device = deviceProvider.Controller();
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(device->Activate(1), vr::VRInitError_None);
    ASSERT_NE(poseBlock, nullptr);
    vr::TrackedDevicePose_t pose{};
    pose.bPoseIsValid = true;

    const uint64_t before = sim::allocations.load();
    for (int frame = 0; frame < 100; ++frame) {
        if (frame % 30 == 0) {
            fireEvent.store(true);
            ejectMagEvent.store(true);
            loadMagEvent.store(true);
        }
        pose.mDeviceToAbsoluteTracking.m[0][3] = static_cast<float>(frame);
        trovalin::WritePose(*poseBlock, pose, [] {});
        deviceProvider.RunFrame();
    }
    ASSERT_TRUE(trovalin::TryAcquirePoseLock(*poseBlock));
    deviceProvider.RunFrame();  // the lock stays held: nothing published
    trovalin::ReleasePoseLock(*poseBlock);
    const uint64_t withBlock = sim::allocations.load();
    device->Deactivate();
    const uint64_t afterDeactivate = sim::allocations.load();
    deviceProvider.RunFrame();  // no block
    const uint64_t withoutBlock = sim::allocations.load();

    EXPECT_EQ(withBlock - before, 0u);
    EXPECT_EQ(withoutBlock - afterDeactivate, 0u);
    // The frames did their work.
    EXPECT_EQ(host.poses, 100u);
    // Presses at frames 0, 30, 60 and 90, releases at 21, 51 and 81, for three buttons.
    EXPECT_EQ(host.booleans, (4u + 3u) * 3u);
    EXPECT_EQ(host.scalars, 4u + 3u);
    EXPECT_EQ(host.lastPose.vecPosition[0], 99.0);

    deviceProvider.Cleanup();
    vr::CleanupDriverContext();
    trovalin::SetSharedMemoryForTesting(nullptr);
}

}  // namespace
