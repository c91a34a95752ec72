// The client side's rows of the ABI table: IVRSystem as far as openvr/openvr.h declares it, the
// client library's C functions, the client-side types and the version string.
#include <openvr.h>
#include "tests/abi/abi_rows.h"

// Both programs compile this same function, so their rows come out in the same order and a
// difference comes from the declarations. It reads types and constants and calls nothing of
// OpenVR, so no runtime has to be installed.
void PrintClientRows() {
    // The row macros look this variable up by name, so it must keep its name and stand before the
    // first of them.
    const char* const kSide = "client";
    ABI_SHARED_ROWS();

    // Ours declares slots 0 to 20 of IVRSystem_022, the ones up to the last the relay calls: every
    // one of them is compared, and no slot count (Valve's interface goes on after them).
    ABI_SLOT(IVRSystem, GetRecommendedRenderTargetSize);
    ABI_SLOT(IVRSystem, GetProjectionMatrix);
    ABI_SLOT(IVRSystem, GetProjectionRaw);
    ABI_SLOT(IVRSystem, ComputeDistortion);
    ABI_SLOT(IVRSystem, GetEyeToHeadTransform);
    ABI_SLOT(IVRSystem, GetTimeSinceLastVsync);
    ABI_SLOT(IVRSystem, GetD3D9AdapterIndex);
    ABI_SLOT(IVRSystem, GetDXGIOutputInfo);
    ABI_SLOT(IVRSystem, GetOutputDevice);
    ABI_SLOT(IVRSystem, IsDisplayOnDesktop);
    ABI_SLOT(IVRSystem, SetDisplayVisibility);
    ABI_SLOT(IVRSystem, GetDeviceToAbsoluteTrackingPose);
    ABI_SLOT(IVRSystem, GetSeatedZeroPoseToStandingAbsoluteTrackingPose);
    ABI_SLOT(IVRSystem, GetRawZeroPoseToStandingAbsoluteTrackingPose);
    ABI_SLOT(IVRSystem, GetSortedTrackedDeviceIndicesOfClass);
    ABI_SLOT(IVRSystem, GetTrackedDeviceActivityLevel);
    ABI_SLOT(IVRSystem, ApplyTransform);
    ABI_SLOT(IVRSystem, GetTrackedDeviceIndexForControllerRole);
    ABI_SLOT(IVRSystem, GetControllerRoleForTrackedDeviceIndex);
    ABI_SLOT(IVRSystem, GetTrackedDeviceClass);
    // The last of the 21 rows, for slot 20. With no count row, a method declared after this one
    // needs a row of its own here, or nothing would compare it.
    ABI_SLOT(IVRSystem, IsTrackedDeviceConnected);
    // A client asks the runtime for an interface by this string, and the string decides which
    // vtable it gets. The slots above hold for this version, so the two have to change together.
    ABI_STRING(IVRSystem_Version);

    // C linkage puts no parameter types in a symbol's name. A wrong declaration would still link
    // and go wrong at the call, so the types are compared here.
    ABI_FUNCTION(VR_InitInternal2);
    ABI_FUNCTION(VR_ShutdownInternal);
    ABI_FUNCTION(VR_IsHmdPresent);
    ABI_FUNCTION(VR_IsRuntimeInstalled);
    ABI_FUNCTION(VR_GetRuntimePath);
    ABI_FUNCTION(VR_GetVRInitErrorAsSymbol);
    ABI_FUNCTION(VR_GetVRInitErrorAsEnglishDescription);
    ABI_FUNCTION(VR_GetGenericInterface);
    ABI_FUNCTION(VR_IsInterfaceVersionValid);
    ABI_FUNCTION(VR_GetInitToken);

    ABI_SIZE(DistortionCoordinates_t);
    ABI_FIELD(DistortionCoordinates_t, rfRed);
    ABI_FIELD(DistortionCoordinates_t, rfGreen);
    ABI_FIELD(DistortionCoordinates_t, rfBlue);

    // The size row covers the enum's underlying type; an enumerator is compared when it has its
    // own row, so a new one needs a new line.
    ABI_SIZE(EVRApplicationType);
    ABI_VALUE(VRApplication_Other);
    ABI_VALUE(VRApplication_Scene);
    ABI_VALUE(VRApplication_Overlay);
    ABI_VALUE(VRApplication_Background);
    ABI_VALUE(VRApplication_Utility);
    ABI_VALUE(VRApplication_VRMonitor);
    ABI_VALUE(VRApplication_SteamWatchdog);
    ABI_VALUE(VRApplication_Bootstrapper);
    ABI_VALUE(VRApplication_WebHelper);
    ABI_VALUE(VRApplication_OpenXRInstance);
    ABI_VALUE(VRApplication_OpenXRScene);
    ABI_VALUE(VRApplication_OpenXROverlay);
    ABI_VALUE(VRApplication_Prism);
    ABI_VALUE(VRApplication_Max);
    ABI_SIZE(EVREye);
    ABI_VALUE(Eye_Left);
    ABI_VALUE(Eye_Right);
    ABI_SIZE(ETextureType);
    ABI_VALUE(TextureType_Invalid);
    ABI_VALUE(TextureType_DirectX);
    ABI_VALUE(TextureType_OpenGL);
    ABI_VALUE(TextureType_Vulkan);
    ABI_VALUE(TextureType_IOSurface);
    ABI_VALUE(TextureType_DirectX12);
    ABI_VALUE(TextureType_DXGISharedHandle);
    ABI_VALUE(TextureType_Metal);
    ABI_SIZE(EDeviceActivityLevel);
    ABI_VALUE(k_EDeviceActivityLevel_Unknown);
    ABI_VALUE(k_EDeviceActivityLevel_Idle);
    ABI_VALUE(k_EDeviceActivityLevel_UserInteraction);
    ABI_VALUE(k_EDeviceActivityLevel_UserInteraction_Timeout);
    ABI_VALUE(k_EDeviceActivityLevel_Standby);
    ABI_VALUE(k_EDeviceActivityLevel_Idle_Timeout);
}
