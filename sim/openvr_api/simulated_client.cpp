/*
 * Answers an OpenVR client's calls from the state that a simulated runtime publishes. One
 * process-wide Connection holds the reader of that state and a flag saying whether a client is
 * connected. Connect must succeed before GetGenericInterface hands out the single SimulatedSystem;
 * its device queries then go through the connection's reader on each call, while its display and
 * projection queries give fixed answers. Disconnect clears the flag and closes the reader.
 * IsHmdPresent and IsRuntimePublished open readers of their own, so they work without a
 * connection.
 */
#include "sim/openvr_api/simulated_client.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "sim/runtime/runtime_state.h"

namespace sim::client {
namespace {

// Everything here runs under one lock, as in the real library.
std::recursive_mutex& LibraryLock() {
    // A different mutex from the one openvr_api.cpp keeps under the same name. The exports there
    // take theirs first and this one second, so code holding this lock must not call those
    // exports, or two threads could wait for each other.
    static std::recursive_mutex lock;
    return lock;
}

// The flag is true only from a successful Connect until Disconnect. It is separate from the reader
// because Connect opens the reader before it knows whether the runtime accepts the client.
struct Connection {
    sim::RuntimeReader runtime;
    bool open = false;
};

Connection& State() {
    static Connection connection;
    return connection;
}

// Used both when no runtime is published and when one is published with its server down. A
// background client gets 121, any other type 301.
vr::EVRInitError NoServerError(vr::EVRApplicationType applicationType) {
    // A background client never starts the server; any other would, which a simulation cannot.
    return applicationType == vr::VRApplication_Background
               ? vr::VRInitError_Init_NoServerForBackgroundApp
               : vr::VRInitError_IPC_ConnectFailed;
}

// The whole version string must match the one in the header this was built with; a null version is
// refused before strcmp can read it.
bool IsSystemVersion(const char* version) {
    return version != nullptr && std::strcmp(version, vr::IVRSystem_Version) == 0;
}

// The braces zero the matrix first, so the fourth column, the translation, stays zero.
vr::HmdMatrix34_t Identity34() {
    vr::HmdMatrix34_t matrix{};
    matrix.m[0][0] = matrix.m[1][1] = matrix.m[2][2] = 1.0f;
    return matrix;
}

// Holds no data of its own, so one object can serve all callers and remains the same object across
// a disconnect and a new connection.
class SimulatedSystem final : public vr::IVRSystem {
public:
    void GetRecommendedRenderTargetSize(uint32_t* pnWidth, uint32_t* pnHeight) override {
        if (pnWidth != nullptr) {
            *pnWidth = 1852;
        }
        if (pnHeight != nullptr) {
            *pnHeight = 2056;
        }
    }

    vr::HmdMatrix44_t GetProjectionMatrix(vr::EVREye, float, float) override {
        vr::HmdMatrix44_t matrix{};
        for (int i = 0; i < 4; ++i) {
            matrix.m[i][i] = 1.0f;
        }
        return matrix;
    }

    void GetProjectionRaw(vr::EVREye, float* pfLeft, float* pfRight, float* pfTop,
                          float* pfBottom) override {
        // Paired with the output pointers below by position, so both lists must keep the order
        // left, right, top, bottom. A null output is skipped and the others are still written.
        const float values[] = {-1.0f, 1.0f, -1.0f, 1.0f};
        float* outputs[] = {pfLeft, pfRight, pfTop, pfBottom};
        for (int i = 0; i < 4; ++i) {
            if (outputs[i] != nullptr) {
                *outputs[i] = values[i];
            }
        }
    }

    bool ComputeDistortion(vr::EVREye, float fU, float fV,
                           vr::DistortionCoordinates_t* pDistortionCoordinates) override {
        if (pDistortionCoordinates == nullptr) {
            return false;
        }
        // All three colours get the input coordinates unchanged, which means no lens distortion
        // and no colour separation.
        for (float* channel : {pDistortionCoordinates->rfRed, pDistortionCoordinates->rfGreen,
                               pDistortionCoordinates->rfBlue}) {
            channel[0] = fU;
            channel[1] = fV;
        }
        return true;
    }

    vr::HmdMatrix34_t GetEyeToHeadTransform(vr::EVREye eEye) override {
        vr::HmdMatrix34_t matrix = Identity34();
        // Moves each eye 0.032 m sideways from the head's centre, 64 mm between them. Anything
        // other than Eye_Left is treated as the right eye.
        matrix.m[0][3] = eEye == vr::Eye_Left ? -0.032f : 0.032f;
        return matrix;
    }

    bool GetTimeSinceLastVsync(float*, uint64_t*) override { return false; }
    int32_t GetD3D9AdapterIndex() override { return 0; }

    void GetDXGIOutputInfo(int32_t* pnAdapterIndex) override {
        if (pnAdapterIndex != nullptr) {
            *pnAdapterIndex = 0;
        }
    }

    void GetOutputDevice(uint64_t* pnDevice, vr::ETextureType, VkInstance_T*) override {
        if (pnDevice != nullptr) {
            *pnDevice = 0;
        }
    }

    bool IsDisplayOnDesktop() override { return false; }
    bool SetDisplayVisibility(bool) override { return false; }

    void GetDeviceToAbsoluteTrackingPose(vr::ETrackingUniverseOrigin, float,
                                         vr::TrackedDevicePose_t* pTrackedDevicePoseArray,
                                         uint32_t unTrackedDevicePoseArrayCount) override {
        if (pTrackedDevicePoseArray == nullptr) {
            return;
        }
        std::lock_guard<std::recursive_mutex> lock(LibraryLock());
        sim::RuntimeDevice devices[vr::k_unMaxTrackedDeviceCount];
        State().runtime.Devices(devices);
        // Counted after the null test above, so a call without an array leaves the count alone.
        State().runtime.CountPoseQuery();
        for (uint32_t i = 0; i < unTrackedDevicePoseArrayCount; ++i) {
            // The caller's array may be longer than the device table. With a table of 64 and a
            // request for 70, entries 0 to 63 are copied and 64 to 69 zeroed, so they read as not
            // connected instead of keeping old contents.
            if (i < vr::k_unMaxTrackedDeviceCount) {
                std::memcpy(&pTrackedDevicePoseArray[i], &devices[i].pose,
                            sizeof(vr::TrackedDevicePose_t));
            } else {
                std::memset(&pTrackedDevicePoseArray[i], 0, sizeof(vr::TrackedDevicePose_t));
            }
        }
    }

    vr::HmdMatrix34_t GetSeatedZeroPoseToStandingAbsoluteTrackingPose() override {
        return Identity34();
    }
    vr::HmdMatrix34_t GetRawZeroPoseToStandingAbsoluteTrackingPose() override {
        return Identity34();
    }

    uint32_t GetSortedTrackedDeviceIndicesOfClass(
        vr::ETrackedDeviceClass eTrackedDeviceClass,
        vr::TrackedDeviceIndex_t* punTrackedDeviceIndexArray,
        uint32_t unTrackedDeviceIndexArrayCount, vr::TrackedDeviceIndex_t) override {
        std::lock_guard<std::recursive_mutex> lock(LibraryLock());
        sim::RuntimeDevice devices[vr::k_unMaxTrackedDeviceCount];
        State().runtime.Devices(devices);
        vr::TrackedDeviceIndex_t sorted[vr::k_unMaxTrackedDeviceCount];
        uint32_t count = 0;
        // Unused slots carry the invalid class, so without this test a query for that class would
        // list every empty slot as a device.
        if (eTrackedDeviceClass != vr::TrackedDeviceClass_Invalid) {
            for (uint32_t i = 0; i < vr::k_unMaxTrackedDeviceCount; ++i) {
                if (devices[i].deviceClass == eTrackedDeviceClass) {
                    sorted[count++] = i;
                }
            }
        }
        // The runtime's order: by rank, then by index (an insertion sort keeps equal ranks in
        // index order and needs no memory of its own).
        for (uint32_t i = 1; i < count; ++i) {
            const vr::TrackedDeviceIndex_t index = sorted[i];
            uint32_t j = i;
            // Strictly greater, so equal ranks are not swapped. Devices 1, 2 and 3 with ranks 2, 1
            // and 1 go from 1, 2, 3 to 2, 1, 3 and then to 2, 3, 1.
            for (; j > 0 && devices[sorted[j - 1]].sortRank > devices[index].sortRank; --j) {
                sorted[j] = sorted[j - 1];
            }
            sorted[j] = index;
        }
        if (punTrackedDeviceIndexArray != nullptr) {
            // Writes no more than the caller has room for, while the count returned below is not
            // cut to that size. A null array therefore serves to ask for the count alone.
            std::copy_n(sorted, std::min(count, unTrackedDeviceIndexArrayCount),
                        punTrackedDeviceIndexArray);
        }
        // A non-zero value replaces the returned count for controllers but not the entries
        // written. With two controllers and a reported count of 5, the call returns 5 and fills
        // two entries.
        const uint32_t reported = State().runtime.Status().reportedControllerCount;
        if (eTrackedDeviceClass == vr::TrackedDeviceClass_Controller && reported != 0) {
            return reported;
        }
        return count;
    }

    vr::EDeviceActivityLevel GetTrackedDeviceActivityLevel(
        vr::TrackedDeviceIndex_t unDeviceId) override {
        // Judged only by whether the slot holds a device; the connected flag plays no part.
        return GetTrackedDeviceClass(unDeviceId) != vr::TrackedDeviceClass_Invalid
                   ? vr::k_EDeviceActivityLevel_UserInteraction
                   : vr::k_EDeviceActivityLevel_Unknown;
    }

    void ApplyTransform(vr::TrackedDevicePose_t* pOutputPose,
                        const vr::TrackedDevicePose_t* pTrackedDevicePose,
                        const vr::HmdMatrix34_t* pTransform) override {
        if (pOutputPose == nullptr || pTrackedDevicePose == nullptr || pTransform == nullptr) {
            return;
        }
        // Built apart from the output, so a caller may pass the same pose as input and output
        // without overwriting values still to be read. The copy also carries over the fields that
        // the loops leave alone, such as the validity flags.
        vr::TrackedDevicePose_t result;
        std::memcpy(&result, pTrackedDevicePose, sizeof(result));
        const auto& t = pTransform->m;
        const auto& p = pTrackedDevicePose->mDeviceToAbsoluteTracking.m;
        for (int row = 0; row < 3; ++row) {
            for (int column = 0; column < 4; ++column) {
                // The matrices are 3x4 with an implied last row of 0 0 0 1, so only the fourth
                // column takes in the transform's own translation. With no rotation, a translation
                // of (0, 1, 0) and a device at (2, 0, 0), the result is (2, 1, 0).
                float value = column == 3 ? t[row][3] : 0.0f;
                for (int k = 0; k < 3; ++k) {
                    value += t[row][k] * p[k][column];
                }
                result.mDeviceToAbsoluteTracking.m[row][column] = value;
            }
            float velocity = 0.0f;
            float angular = 0.0f;
            for (int k = 0; k < 3; ++k) {
                // Velocities are directions, so they are rotated but not shifted by the
                // translation.
                velocity += t[row][k] * pTrackedDevicePose->vVelocity.v[k];
                angular += t[row][k] * pTrackedDevicePose->vAngularVelocity.v[k];
            }
            result.vVelocity.v[row] = velocity;
            result.vAngularVelocity.v[row] = angular;
        }
        std::memcpy(pOutputPose, &result, sizeof(result));
    }

    vr::TrackedDeviceIndex_t GetTrackedDeviceIndexForControllerRole(
        vr::ETrackedControllerRole unDeviceType) override {
        vr::TrackedDeviceIndex_t indices[vr::k_unMaxTrackedDeviceCount];
        const uint32_t count =
            std::min<uint32_t>(GetSortedTrackedDeviceIndicesOfClass(
                                   vr::TrackedDeviceClass_Controller, indices,
                                   vr::k_unMaxTrackedDeviceCount, vr::k_unTrackedDeviceIndex_Hmd),
                               vr::k_unMaxTrackedDeviceCount);
        for (uint32_t i = 0; i < count; ++i) {
            if (GetControllerRoleForTrackedDeviceIndex(indices[i]) == unDeviceType) {
                return indices[i];
            }
        }
        return vr::k_unTrackedDeviceIndexInvalid;
    }

    vr::ETrackedControllerRole GetControllerRoleForTrackedDeviceIndex(
        vr::TrackedDeviceIndex_t unDeviceIndex) override {
        std::lock_guard<std::recursive_mutex> lock(LibraryLock());
        const sim::RuntimeDevice device = State().runtime.Device(unDeviceIndex);
        // An empty slot reports no role, whatever its role field holds.
        if (device.deviceClass == vr::TrackedDeviceClass_Invalid) {
            return vr::TrackedControllerRole_Invalid;
        }
        return static_cast<vr::ETrackedControllerRole>(device.role);
    }

    vr::ETrackedDeviceClass GetTrackedDeviceClass(vr::TrackedDeviceIndex_t unDeviceIndex) override {
        std::lock_guard<std::recursive_mutex> lock(LibraryLock());
        return static_cast<vr::ETrackedDeviceClass>(
            State().runtime.Device(unDeviceIndex).deviceClass);
    }

    bool IsTrackedDeviceConnected(vr::TrackedDeviceIndex_t unDeviceIndex) override {
        std::lock_guard<std::recursive_mutex> lock(LibraryLock());
        const sim::RuntimeDevice device = State().runtime.Device(unDeviceIndex);
        // Both conditions are needed, so a connected flag in a slot without a device does not
        // count.
        return device.deviceClass != vr::TrackedDeviceClass_Invalid &&
               device.pose.bDeviceIsConnected;
    }
};

SimulatedSystem& System() {
    static SimulatedSystem system;
    return system;
}

}  // namespace

vr::EVRInitError Connect(vr::EVRApplicationType applicationType) {
    std::lock_guard<std::recursive_mutex> lock(LibraryLock());
    Connection& connection = State();
    // Connecting again succeeds at once and ignores the new application type.
    if (connection.open) {
        return vr::VRInitError_None;
    }
    connection.runtime.Close();
    vr::EVRInitError error = vr::VRInitError_None;
    // The order matters: the status is read only once the reader has opened, and a server that is
    // down outranks a published init error, which is looked at only when the server is up.
    if (!connection.runtime.Open() || connection.runtime.Status().serverUp == 0) {
        error = NoServerError(applicationType);
    } else if (connection.runtime.Status().initError != 0) {
        error = static_cast<vr::EVRInitError>(connection.runtime.Status().initError);
    }
    if (error != vr::VRInitError_None) {
        // A refused attempt leaves the reader closed and the flag false, so the next Connect
        // starts afresh.
        connection.runtime.Close();
        return error;
    }
    connection.open = true;
    return vr::VRInitError_None;
}

void Disconnect() {
    std::lock_guard<std::recursive_mutex> lock(LibraryLock());
    // Connections are not counted, so one call ends the connection however often Connect was
    // called.
    State().open = false;
    State().runtime.Close();
}

bool IsConnected() {
    std::lock_guard<std::recursive_mutex> lock(LibraryLock());
    return State().open;
}

bool IsInterfaceVersionValid(const char* version) {
    std::lock_guard<std::recursive_mutex> lock(LibraryLock());
    // The NullPointer mode counts as valid here, although GetGenericInterface then returns null;
    // only Missing makes the version invalid.
    return State().open && IsSystemVersion(version) &&
           static_cast<sim::SystemInterfaceMode>(State().runtime.Status().systemInterface) !=
               sim::SystemInterfaceMode::Missing;
}

void* GetGenericInterface(const char* version, vr::EVRInitError* peError) {
    std::lock_guard<std::recursive_mutex> lock(LibraryLock());
    vr::EVRInitError error = vr::VRInitError_None;
    void* result = nullptr;
    if (!State().open) {
        error = vr::VRInitError_Init_NotInitialized;
    } else if (!IsSystemVersion(version)) {
        error = vr::VRInitError_Init_InterfaceNotFound;
    } else {
        switch (static_cast<sim::SystemInterfaceMode>(State().runtime.Status().systemInterface)) {
            case sim::SystemInterfaceMode::Offered:
                // The client turns the void pointer back into an IVRSystem pointer, so it must be
                // made from that base type and not from the derived class.
                result = static_cast<vr::IVRSystem*>(&System());
                break;
            case sim::SystemInterfaceMode::Missing:
                error = vr::VRInitError_Init_InterfaceNotFound;
                break;
            // Yields null together with VRInitError_None, so a client that checks only the error
            // will not notice.
            case sim::SystemInterfaceMode::NullPointer:
                break;
        }
    }
    if (peError != nullptr) {
        *peError = error;
    }
    return result;
}

bool IsHmdPresent() {
    std::lock_guard<std::recursive_mutex> lock(LibraryLock());
    // A reader of its own leaves the connection's reader untouched, whether or not a client is
    // connected.
    sim::RuntimeReader runtime;
    if (!runtime.Open() || runtime.Status().serverUp == 0) {
        return false;
    }
    for (uint32_t i = 0; i < vr::k_unMaxTrackedDeviceCount; ++i) {
        // The class alone decides; a headset marked as disconnected still counts as present.
        if (runtime.Device(i).deviceClass == vr::TrackedDeviceClass_HMD) {
            return true;
        }
    }
    return false;
}

bool IsRuntimePublished() {
    std::lock_guard<std::recursive_mutex> lock(LibraryLock());
    sim::RuntimeReader runtime;
    // The server need not be up, unlike in Connect and IsHmdPresent.
    return runtime.Open();
}

}  // namespace sim::client
