// The pose relay: a background OpenVR client that copies the right-hand controller's pose into the
// shared pose block, where the driver picks it up on every server frame, for as long as the
// SteamVR server runs.
#pragma once

#include <cstdint>

#include <openvr.h>
#include "platform/process.h"
#include "shared/pose_block.h"

namespace trovalin {

inline constexpr uint32_t kRelayDeviceCount = vr::k_unMaxTrackedDeviceCount;
inline constexpr uint32_t kConnectRetryMilliseconds = 3000;
inline constexpr uint32_t kPoseLockBackOffMilliseconds = 10;

// The pose written when no right-hand controller is found: an all-zero matrix (not the identity),
// no motion, tracking running, valid and connected, zero padding.
extern const vr::TrackedDevicePose_t kDefaultRelayPose;

// The loop's working storage, fixed in size and reused on every pass.
struct RelayStorage {
    vr::TrackedDevicePose_t poses[kRelayDeviceCount];         // entry i: device index i
    vr::TrackedDeviceIndex_t controllers[kRelayDeviceCount];  // in the runtime's sorted order
    vr::TrackedDevicePose_t outgoing;
};

// Sets storage.outgoing to the pose of the last controller in the runtime's sorted order that
// holds the right-hand role, copied unchanged, or to the default pose when there is none.
void ChooseRelayPose(vr::IVRSystem& system, RelayStorage& storage);

// One pass of the loop: choose the pose, then write it into the block under its lock (sleeping
// 10 ms after every failed attempt to take it). With a server given, the wait for the lock ends
// without a write once that process has exited: a server that died holding the lock never frees
// it. Allocates nothing.
void RelayPass(vr::IVRSystem& system, SharedPoseBlock& block, RelayStorage& storage,
               const platform::WaitableProcess* server = nullptr);

// Opens the OpenVR connection as a background application, retrying every 3 s for as long as it
// takes and reporting each failure.
vr::IVRSystem* ConnectToRuntime();

// The running SteamVR server, opened for waiting; invalid (after reporting why) when there is none.
platform::WaitableProcess FindServerProcess();

// The whole program; returns the exit code: 0 when the server ended while relaying, 1 when the
// block cannot be attached, 2 when the server cannot be found.
int RunPoseRelay();

}  // namespace trovalin
