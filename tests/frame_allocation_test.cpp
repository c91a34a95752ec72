// The frame path allocates nothing: every operator new on the thread that runs the frames is
// counted (the device's BLE thread allocates on its own while it starts), and frames with presses,
// releases, held pulses, published poses, a held lock and no block are run between two readings of
// the count.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "controller_driver.h"
#include "counting_host.h"
#include "device_provider.h"
#include "driver_state.h"
#include "local_shared_memory.h"

namespace {
std::atomic<uint64_t> allocations{0};
thread_local bool countsAllocations = false;

// Over-aligned allocations are left to the library's own operators: nothing on the frame path has
// an over-aligned type.
void* Allocate(std::size_t size) {
    if (countsAllocations) {
        allocations.fetch_add(1, std::memory_order_relaxed);
    }
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}
}  // namespace

void* operator new(std::size_t size) {
    return Allocate(size);
}
void* operator new[](std::size_t size) {
    return Allocate(size);
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    std::free(memory);
}

namespace {

TEST(FramePath, AllocatesNothing) {
    countsAllocations = true;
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

    const uint64_t before = allocations.load();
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
    const uint64_t withBlock = allocations.load();
    device->Deactivate();
    const uint64_t afterDeactivate = allocations.load();
    deviceProvider.RunFrame();  // no block
    const uint64_t withoutBlock = allocations.load();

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
