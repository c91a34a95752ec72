// The simulated OpenVR runtime: what the SteamVR server stand-in (or a test) publishes about the
// tracked devices it simulates, and what the stand-in openvr_api library serves to its clients
// from it. The state lives in a named shared memory object of its own, so a client in another
// process (the pose relay) sees devices that the publishing process moves.
//
// One publisher at a time writes the whole state under a sequence counter; readers retry a copy
// that overlapped a write, so they never see half of an update and never block the publisher.
// An update its publisher never finished (the process died in it) is waited for once, briefly.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "openvr/openvr_types.h"
#include "platform/shared_memory.h"

namespace sim {

// Distinct from the pose block's name: the runtime is the server's, the block the driver's.
inline constexpr char kRuntimeStateName[] = "trovalin_sim_openvr_runtime";

// What the runtime does when a client asks for "IVRSystem_022".
enum class SystemInterfaceMode : uint32_t {
    Offered = 0,
    Missing = 1,      // the version is not valid: VR_Init reports 105
    NullPointer = 2,  // the version is valid, yet the interface comes back null
};

// Plain structures, copied byte for byte (padding included) between the processes.
struct RuntimeStatus {
    uint32_t serverUp;
    int32_t initError;         // what VR_Init reports while the server is up; 0 accepts the client
    uint32_t systemInterface;  // SystemInterfaceMode
    // When not 0, what GetSortedTrackedDeviceIndicesOfClass returns instead of the true count.
    uint32_t reportedControllerCount;
};

struct RuntimeDevice {
    int32_t deviceClass;  // vr::ETrackedDeviceClass; Invalid (0) = no device at this index
    int32_t role;         // vr::ETrackedControllerRole
    int32_t sortRank;     // place in the runtime's sorted order: lower first, then by index
    uint32_t reserved;
    vr::TrackedDevicePose_t pose;
};

struct RuntimeData {
    RuntimeStatus status;
    RuntimeDevice devices[vr::k_unMaxTrackedDeviceCount];
};

static_assert(sizeof(RuntimeDevice) == 96);
static_assert(sizeof(RuntimeData) % 4 == 0);

struct RuntimeShared;

// A tracked pose at (x, y, z) with the identity orientation, no motion, running, valid and
// connected: a device standing still where it is put.
inline vr::TrackedDevicePose_t PoseAt(float x, float y = 0.0f, float z = 0.0f) {
    vr::TrackedDevicePose_t pose;
    std::memset(&pose, 0, sizeof(pose));
    pose.mDeviceToAbsoluteTracking.m[0][0] = 1.0f;
    pose.mDeviceToAbsoluteTracking.m[1][1] = 1.0f;
    pose.mDeviceToAbsoluteTracking.m[2][2] = 1.0f;
    pose.mDeviceToAbsoluteTracking.m[0][3] = x;
    pose.mDeviceToAbsoluteTracking.m[1][3] = y;
    pose.mDeviceToAbsoluteTracking.m[2][3] = z;
    pose.eTrackingResult = vr::TrackingResult_Running_OK;
    pose.bPoseIsValid = true;
    pose.bDeviceIsConnected = true;
    return pose;
}

// The publishing side. Creating one takes the shared state over (a stale one left by a crashed
// publisher included) and clears it: server down, no devices. Destroying it takes the server
// down and removes the name. Thread-safe.
class RuntimeState {
public:
    RuntimeState();
    ~RuntimeState();
    RuntimeState(const RuntimeState&) = delete;
    RuntimeState& operator=(const RuntimeState&) = delete;

    // False when the shared state could not be created; every setter then does nothing.
    bool IsPublished() const { return shared_ != nullptr; }

    void SetServerUp(bool up);
    void SetInitError(vr::EVRInitError error);
    void SetSystemInterface(SystemInterfaceMode mode);
    void SetReportedControllerCount(uint32_t count);

    void SetDevice(uint32_t index, vr::ETrackedDeviceClass deviceClass,
                   vr::ETrackedControllerRole role, const vr::TrackedDevicePose_t& pose,
                   int32_t sortRank = 0);
    void SetPose(uint32_t index, const vr::TrackedDevicePose_t& pose);
    void SetRole(uint32_t index, vr::ETrackedControllerRole role);
    void RemoveDevice(uint32_t index);
    void RemoveAllDevices();

    // Leaves the state as a publisher killed in the middle of an update does: marked as being
    // written. The next setter call finishes it.
    void LeaveUpdateUnfinished();

    // How many pose queries (GetDeviceToAbsoluteTrackingPose calls) clients have made.
    uint64_t PoseQueries() const;

private:
    template <typename Change>
    void Update(Change&& change);

    std::mutex mutex_;
    platform::MappingHandle mapping_;
    RuntimeShared* shared_ = nullptr;
    RuntimeData data_{};
};

// Removes a state that a publisher killed before it could clean up (a server or a test ended by a
// signal) left behind, so that readers find no runtime until the next publisher.
void RemoveStaleRuntime();

// The reading side, as the stand-in client library uses it.
class RuntimeReader {
public:
    RuntimeReader() = default;
    ~RuntimeReader();
    RuntimeReader(const RuntimeReader&) = delete;
    RuntimeReader& operator=(const RuntimeReader&) = delete;

    // False when no runtime is published.
    bool Open();
    void Close();
    bool IsOpen() const { return shared_ != nullptr; }

    // Each read is consistent in itself; a closed reader reads zeros.
    RuntimeStatus Status() const;
    RuntimeDevice Device(uint32_t index) const;
    void Devices(RuntimeDevice (&devices)[vr::k_unMaxTrackedDeviceCount]) const;
    void CountPoseQuery();

private:
    platform::MappingHandle mapping_;
    RuntimeShared* shared_ = nullptr;
    // The odd counter of an update whose publisher this reader has given up waiting for.
    mutable std::atomic<uint32_t> abandoned_{0};
};

}  // namespace sim
