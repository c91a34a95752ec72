// The driver's process-wide state: what lives as long as the library is loaded and is shared
// between the host's threads, the BLE thread and the platform's event threads.
#pragma once

#include <atomic>

#include "platform/process.h"
#include "platform/shared_memory.h"
#include "shared/pose_block.h"

// True from load; Deactivate stores false and nothing sets it again. The BLE thread runs while
// true.
extern std::atomic<bool> bleRunning;

// Button event latches: set (true) only by the notification handler, taken (read and cleared) only
// by the frame update. Several events of one kind before a frame count as one.
extern std::atomic<bool> fireEvent;
extern std::atomic<bool> ejectMagEvent;
extern std::atomic<bool> loadMagEvent;

// The pose block's mapping and view; written only by Activate and Deactivate, the view read by the
// frame update. poseBlock is null while there is no block.
extern platform::MappingHandle poseMapping;
extern trovalin::SharedPoseBlock* poseBlock;

// The relay process the driver started; all zero while there is none. Written only by Activate
// and Deactivate (StartPoseRelay, StopPoseRelay).
extern platform::ProcessInformation relayProcess;

namespace trovalin {

// The shared memory implementation the driver uses: the system's, unless a test put a fake in.
platform::SharedMemoryApi& SharedMemory();
void SetSharedMemoryForTesting(platform::SharedMemoryApi* api);

}  // namespace trovalin
