/*
 * Defines the state shared across the driver's threads; the flags are atomic because different
 * threads set and read them, while the mapping, view and relay record are plain objects.
 */
#include "driver/driver_state.h"

std::atomic<bool> bleRunning{true};
std::atomic<bool> fireEvent{false};
std::atomic<bool> ejectMagEvent{false};
std::atomic<bool> loadMagEvent{false};

platform::MappingHandle poseMapping;
trovalin::SharedPoseBlock* poseBlock = nullptr;
platform::ProcessInformation relayProcess;

namespace trovalin {
namespace {
// Not owned: a fake must outlive its use, and setting null restores the system's implementation.
platform::SharedMemoryApi* sharedMemoryOverride = nullptr;
}  // namespace

platform::SharedMemoryApi& SharedMemory() {
    return sharedMemoryOverride != nullptr ? *sharedMemoryOverride : platform::SystemSharedMemory();
}

void SetSharedMemoryForTesting(platform::SharedMemoryApi* api) {
    sharedMemoryOverride = api;
}

}  // namespace trovalin
