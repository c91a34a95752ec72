// A stand-in for the OpenVR client library (openvr_api): the same C functions as the real one,
// serving a simulated runtime instead of SteamVR. A client connects while a runtime is published
// with its server up (sim::RuntimeState), and its IVRSystem reads the devices published there.
// On a machine with SteamVR the real library replaces this one under the same file name.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "init_errors.h"
#include "openvr.h"
#include "process.h"
#include "runtime_state.h"

namespace {

// Everything below runs under one lock, as in the real library.
std::recursive_mutex& LibraryLock() {
    static std::recursive_mutex lock;
    return lock;
}

struct Connection {
    sim::RuntimeReader runtime;
    bool open = false;
    uint32_t token = 0;
};

Connection& State() {
    static Connection connection;
    return connection;
}

vr::EVRInitError NoServerError(vr::EVRApplicationType applicationType) {
    // A background client never starts the server; any other would, which a simulation cannot.
    return applicationType == vr::VRApplication_Background
               ? vr::VRInitError_Init_NoServerForBackgroundApp
               : vr::VRInitError_IPC_ConnectFailed;
}

bool IsSystemVersion(const char* version) {
    return version != nullptr && std::strcmp(version, vr::IVRSystem_Version) == 0;
}

vr::HmdMatrix34_t Identity34() {
    vr::HmdMatrix34_t matrix{};
    matrix.m[0][0] = matrix.m[1][1] = matrix.m[2][2] = 1.0f;
    return matrix;
}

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
        for (float* channel : {pDistortionCoordinates->rfRed, pDistortionCoordinates->rfGreen,
                               pDistortionCoordinates->rfBlue}) {
            channel[0] = fU;
            channel[1] = fV;
        }
        return true;
    }

    vr::HmdMatrix34_t GetEyeToHeadTransform(vr::EVREye eEye) override {
        vr::HmdMatrix34_t matrix = Identity34();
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
        State().runtime.CountPoseQuery();
        for (uint32_t i = 0; i < unTrackedDevicePoseArrayCount; ++i) {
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
            for (; j > 0 && devices[sorted[j - 1]].sortRank > devices[index].sortRank; --j) {
                sorted[j] = sorted[j - 1];
            }
            sorted[j] = index;
        }
        if (punTrackedDeviceIndexArray != nullptr) {
            std::copy_n(sorted, std::min(count, unTrackedDeviceIndexArrayCount),
                        punTrackedDeviceIndexArray);
        }
        const uint32_t reported = State().runtime.Status().reportedControllerCount;
        if (eTrackedDeviceClass == vr::TrackedDeviceClass_Controller && reported != 0) {
            return reported;
        }
        return count;
    }

    vr::EDeviceActivityLevel GetTrackedDeviceActivityLevel(
        vr::TrackedDeviceIndex_t unDeviceId) override {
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
        vr::TrackedDevicePose_t result;
        std::memcpy(&result, pTrackedDevicePose, sizeof(result));
        const auto& t = pTransform->m;
        const auto& p = pTrackedDevicePose->mDeviceToAbsoluteTracking.m;
        for (int row = 0; row < 3; ++row) {
            for (int column = 0; column < 4; ++column) {
                float value = column == 3 ? t[row][3] : 0.0f;
                for (int k = 0; k < 3; ++k) {
                    value += t[row][k] * p[k][column];
                }
                result.mDeviceToAbsoluteTracking.m[row][column] = value;
            }
            float velocity = 0.0f;
            float angular = 0.0f;
            for (int k = 0; k < 3; ++k) {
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
        return device.deviceClass != vr::TrackedDeviceClass_Invalid &&
               device.pose.bDeviceIsConnected;
    }
};

SimulatedSystem& System() {
    static SimulatedSystem system;
    return system;
}

}  // namespace

namespace vr {

// Legacy exports that the SDK's header no longer declares.
extern "C" {
uint32_t VR_InitInternal(EVRInitError* peError, EVRApplicationType eApplicationType);
const char* VR_GetStringForHmdError(EVRInitError error);
const char* VR_RuntimePath();
}

uint32_t VR_InitInternal2(EVRInitError* peError, EVRApplicationType eApplicationType, const char*) {
    std::lock_guard<std::recursive_mutex> lock(LibraryLock());
    Connection& connection = State();
    EVRInitError error = VRInitError_None;
    if (!connection.open) {
        // Every new connection looks the runtime up afresh: a restarted server publishes anew.
        connection.runtime.Close();
        if (!connection.runtime.Open() || connection.runtime.Status().serverUp == 0) {
            error = NoServerError(eApplicationType);
        } else if (connection.runtime.Status().initError != 0) {
            error = static_cast<EVRInitError>(connection.runtime.Status().initError);
        }
        if (error != VRInitError_None) {
            connection.runtime.Close();
        }
    }
    if (peError != nullptr) {
        *peError = error;
    }
    if (error != VRInitError_None) {
        return 0;
    }
    connection.open = true;
    return ++connection.token;
}

uint32_t VR_InitInternal(EVRInitError* peError, EVRApplicationType eApplicationType) {
    return VR_InitInternal2(peError, eApplicationType, nullptr);
}

void VR_ShutdownInternal() {
    std::lock_guard<std::recursive_mutex> lock(LibraryLock());
    Connection& connection = State();
    connection.open = false;
    connection.runtime.Close();
    ++connection.token;
}

bool VR_IsHmdPresent() {
    std::lock_guard<std::recursive_mutex> lock(LibraryLock());
    sim::RuntimeReader runtime;
    if (!runtime.Open() || runtime.Status().serverUp == 0) {
        return false;
    }
    for (uint32_t i = 0; i < k_unMaxTrackedDeviceCount; ++i) {
        if (runtime.Device(i).deviceClass == TrackedDeviceClass_HMD) {
            return true;
        }
    }
    return false;
}

bool VR_IsRuntimeInstalled() {
    std::lock_guard<std::recursive_mutex> lock(LibraryLock());
    sim::RuntimeReader runtime;
    return runtime.Open();
}

// The simulated runtime has no installation of its own: its path is the folder of this library,
// which serves it, while a runtime is published.
bool VR_GetRuntimePath(char* pchPathBuffer, uint32_t unBufferSize,
                       uint32_t* punRequiredBufferSize) {
    if (punRequiredBufferSize != nullptr) {
        *punRequiredBufferSize = 0;
    }
    if (pchPathBuffer != nullptr && unBufferSize > 0) {
        *pchPathBuffer = '\0';
    }
    std::lock_guard<std::recursive_mutex> lock(LibraryLock());
    sim::RuntimeReader runtime;
    std::string path;
    if (!runtime.Open() ||
        platform::SystemProcesses().ModulePath(reinterpret_cast<const void*>(&VR_GetRuntimePath),
                                               path) != platform::ModulePathStatus::Found) {
        return false;
    }
    const std::size_t last = path.find_last_of(platform::kPathSeparators);
    path.resize(last == std::string::npos ? 0 : last);
    if (punRequiredBufferSize != nullptr) {
        *punRequiredBufferSize = static_cast<uint32_t>(path.size() + 1);
    }
    // Too small a buffer gets an empty text; the required size tells the caller what to pass.
    if (pchPathBuffer != nullptr && path.size() < unBufferSize) {
        std::memcpy(pchPathBuffer, path.c_str(), path.size() + 1);
    }
    return true;
}

const char* VR_RuntimePath() {
    static char path[1024];
    uint32_t required = 0;
    if (VR_GetRuntimePath(path, sizeof(path), &required) && required <= sizeof(path)) {
        return path;
    }
    return nullptr;
}

const char* VR_GetVRInitErrorAsSymbol(EVRInitError error) {
    return sim::InitErrorSymbol(error);
}

const char* VR_GetVRInitErrorAsEnglishDescription(EVRInitError error) {
    return sim::InitErrorEnglishDescription(error);
}

const char* VR_GetStringForHmdError(EVRInitError error) {
    return sim::InitErrorEnglishDescription(error);
}

void* VR_GetGenericInterface(const char* pchInterfaceVersion, EVRInitError* peError) {
    std::lock_guard<std::recursive_mutex> lock(LibraryLock());
    EVRInitError error = VRInitError_None;
    void* result = nullptr;
    if (!State().open) {
        error = VRInitError_Init_NotInitialized;
    } else if (!IsSystemVersion(pchInterfaceVersion)) {
        error = VRInitError_Init_InterfaceNotFound;
    } else {
        switch (static_cast<sim::SystemInterfaceMode>(State().runtime.Status().systemInterface)) {
            case sim::SystemInterfaceMode::Offered:
                result = static_cast<IVRSystem*>(&System());
                break;
            case sim::SystemInterfaceMode::Missing:
                error = VRInitError_Init_InterfaceNotFound;
                break;
            case sim::SystemInterfaceMode::NullPointer:
                break;
        }
    }
    if (peError != nullptr) {
        *peError = error;
    }
    return result;
}

bool VR_IsInterfaceVersionValid(const char* pchInterfaceVersion) {
    std::lock_guard<std::recursive_mutex> lock(LibraryLock());
    return State().open && IsSystemVersion(pchInterfaceVersion) &&
           static_cast<sim::SystemInterfaceMode>(State().runtime.Status().systemInterface) !=
               sim::SystemInterfaceMode::Missing;
}

uint32_t VR_GetInitToken() {
    std::lock_guard<std::recursive_mutex> lock(LibraryLock());
    return State().token;
}

}  // namespace vr
