// ABI-compatible declarations of the client side of the OpenVR SDK (version 1.16.8), as far as a
// background client that reads tracked-device poses needs them: the application types, IVRSystem
// "IVRSystem_022" in its slot order, the C functions the openvr_api library exports, and the
// header-only VR_Init / VR_Shutdown with their cached interface accessor.
//
// A binary includes either this header or openvr_driver.h, never both.
#pragma once

#ifdef TROVALIN_OPENVR_DRIVER_SIDE
#error "openvr.h and openvr_driver.h must not be used in the same binary"
#endif
#define TROVALIN_OPENVR_CLIENT_SIDE 1

#include <cstddef>
#include <cstdint>

#include "openvr/openvr_types.h"

namespace vr {

static const char* const IVRSystem_Version = "IVRSystem_022";

// ---- Client-side types --------------------------------------------------------------------------

enum EVRApplicationType {
    VRApplication_Other = 0,
    VRApplication_Scene = 1,
    VRApplication_Overlay = 2,
    VRApplication_Background = 3,
    VRApplication_Utility = 4,
    VRApplication_VRMonitor = 5,
    VRApplication_SteamWatchdog = 6,
    VRApplication_Bootstrapper = 7,
    VRApplication_WebHelper = 8,
    VRApplication_OpenXRInstance = 9,
    VRApplication_OpenXRScene = 10,
    VRApplication_OpenXROverlay = 11,
    VRApplication_Prism = 12,
    VRApplication_Max = 13,
};

enum EVREye {
    Eye_Left = 0,
    Eye_Right = 1,
};

enum ETextureType {
    TextureType_Invalid = -1,
    TextureType_DirectX = 0,
    TextureType_OpenGL = 1,
    TextureType_Vulkan = 2,
    TextureType_IOSurface = 3,
    TextureType_DirectX12 = 4,
    TextureType_DXGISharedHandle = 5,
    TextureType_Metal = 6,
};

enum EDeviceActivityLevel {
    k_EDeviceActivityLevel_Unknown = -1,
    k_EDeviceActivityLevel_Idle = 0,
    k_EDeviceActivityLevel_UserInteraction = 1,
    k_EDeviceActivityLevel_UserInteraction_Timeout = 2,
    k_EDeviceActivityLevel_Standby = 3,
    k_EDeviceActivityLevel_Idle_Timeout = 4,
};

#pragma pack(push, 8)
struct DistortionCoordinates_t {
    float rfRed[2];
    float rfGreen[2];
    float rfBlue[2];
};
#pragma pack(pop)

static_assert(sizeof(DistortionCoordinates_t) == 24);

}  // namespace vr

struct VkInstance_T;

namespace vr {

// ---- IVRSystem_022 ------------------------------------------------------------------------------
// Slots 0 to 20 of 46; a client that needs a later slot declares everything up to it first.

class IVRSystem {
public:
    virtual void GetRecommendedRenderTargetSize(uint32_t* pnWidth, uint32_t* pnHeight) = 0;
    virtual HmdMatrix44_t GetProjectionMatrix(EVREye eEye, float fNearZ, float fFarZ) = 0;
    virtual void GetProjectionRaw(EVREye eEye, float* pfLeft, float* pfRight, float* pfTop,
                                  float* pfBottom) = 0;
    virtual bool ComputeDistortion(EVREye eEye, float fU, float fV,
                                   DistortionCoordinates_t* pDistortionCoordinates) = 0;
    virtual HmdMatrix34_t GetEyeToHeadTransform(EVREye eEye) = 0;
    virtual bool GetTimeSinceLastVsync(float* pfSecondsSinceLastVsync,
                                       uint64_t* pulFrameCounter) = 0;
    virtual int32_t GetD3D9AdapterIndex() = 0;
    virtual void GetDXGIOutputInfo(int32_t* pnAdapterIndex) = 0;
    virtual void GetOutputDevice(uint64_t* pnDevice, ETextureType textureType,
                                 VkInstance_T* pInstance = nullptr) = 0;
    virtual bool IsDisplayOnDesktop() = 0;
    virtual bool SetDisplayVisibility(bool bIsVisibleOnDesktop) = 0;
    virtual void GetDeviceToAbsoluteTrackingPose(ETrackingUniverseOrigin eOrigin,
                                                 float fPredictedSecondsToPhotonsFromNow,
                                                 TrackedDevicePose_t* pTrackedDevicePoseArray,
                                                 uint32_t unTrackedDevicePoseArrayCount) = 0;
    virtual HmdMatrix34_t GetSeatedZeroPoseToStandingAbsoluteTrackingPose() = 0;
    virtual HmdMatrix34_t GetRawZeroPoseToStandingAbsoluteTrackingPose() = 0;
    virtual uint32_t GetSortedTrackedDeviceIndicesOfClass(
        ETrackedDeviceClass eTrackedDeviceClass, TrackedDeviceIndex_t* punTrackedDeviceIndexArray,
        uint32_t unTrackedDeviceIndexArrayCount,
        TrackedDeviceIndex_t unRelativeToTrackedDeviceIndex = k_unTrackedDeviceIndex_Hmd) = 0;
    virtual EDeviceActivityLevel GetTrackedDeviceActivityLevel(TrackedDeviceIndex_t unDeviceId) = 0;
    virtual void ApplyTransform(TrackedDevicePose_t* pOutputPose,
                                const TrackedDevicePose_t* pTrackedDevicePose,
                                const HmdMatrix34_t* pTransform) = 0;
    virtual TrackedDeviceIndex_t GetTrackedDeviceIndexForControllerRole(
        ETrackedControllerRole unDeviceType) = 0;
    virtual ETrackedControllerRole GetControllerRoleForTrackedDeviceIndex(
        TrackedDeviceIndex_t unDeviceIndex) = 0;
    virtual ETrackedDeviceClass GetTrackedDeviceClass(TrackedDeviceIndex_t unDeviceIndex) = 0;
    virtual bool IsTrackedDeviceConnected(TrackedDeviceIndex_t unDeviceIndex) = 0;
};

// ---- Exports of the openvr_api library ----------------------------------------------------------

extern "C" {
uint32_t VR_InitInternal2(EVRInitError* peError, EVRApplicationType eApplicationType,
                          const char* pStartupInfo);
void VR_ShutdownInternal();
bool VR_IsHmdPresent();
bool VR_IsRuntimeInstalled();
bool VR_GetRuntimePath(char* pchPathBuffer, uint32_t unBufferSize, uint32_t* punRequiredBufferSize);
const char* VR_GetVRInitErrorAsSymbol(EVRInitError error);
const char* VR_GetVRInitErrorAsEnglishDescription(EVRInitError error);
void* VR_GetGenericInterface(const char* pchInterfaceVersion, EVRInitError* peError);
bool VR_IsInterfaceVersionValid(const char* pchInterfaceVersion);
uint32_t VR_GetInitToken();
}

// ---- Header-only part: the module's interface cache, VR_Init and VR_Shutdown --------------------

// The token of the connection this module last saw; a different token from the library means the
// connection was shut down (and maybe opened again) since, so every cached pointer is stale.
inline uint32_t& VRToken() {
    static uint32_t token = 0;
    return token;
}

class COpenVRContext {
public:
    void Clear() { m_pVRSystem = nullptr; }

    IVRSystem* VRSystem() {
        CheckClear();
        if (m_pVRSystem == nullptr) {
            EVRInitError error = VRInitError_None;
            m_pVRSystem =
                static_cast<IVRSystem*>(VR_GetGenericInterface(IVRSystem_Version, &error));
        }
        return m_pVRSystem;
    }

private:
    void CheckClear() {
        if (VRToken() != VR_GetInitToken()) {
            Clear();
            VRToken() = VR_GetInitToken();
        }
    }

    IVRSystem* m_pVRSystem = nullptr;
};

inline COpenVRContext& OpenVRInternal_ModuleContext() {
    static COpenVRContext context;
    return context;
}

inline IVRSystem* VRSystem() {
    return OpenVRInternal_ModuleContext().VRSystem();
}

// Opens the connection to the runtime. The result is the system interface, or null with the
// reason in *peError; a runtime without "IVRSystem_022" is reported as
// VRInitError_Init_InterfaceNotFound and its connection is closed again.
inline IVRSystem* VR_Init(EVRInitError* peError, EVRApplicationType eApplicationType,
                          const char* pStartupInfo = nullptr) {
    IVRSystem* system = nullptr;
    EVRInitError error = VRInitError_None;
    VRToken() = VR_InitInternal2(&error, eApplicationType, pStartupInfo);
    OpenVRInternal_ModuleContext().Clear();
    if (error == VRInitError_None) {
        if (VR_IsInterfaceVersionValid(IVRSystem_Version)) {
            system = VRSystem();
        } else {
            VR_ShutdownInternal();
            error = VRInitError_Init_InterfaceNotFound;
        }
    }
    if (peError != nullptr) {
        *peError = error;
    }
    return system;
}

inline void VR_Shutdown() {
    VR_ShutdownInternal();
}

}  // namespace vr
