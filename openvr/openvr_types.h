// ABI-compatible declarations of the OpenVR types that both sides of the SDK (the driver header and
// the client header) declare identically: math types, the tracked-device pose, the common enums and
// constants. Layouts follow OpenVR SDK 1.16.8 on x86-64 (Linux and Windows alike).
#pragma once

#if defined(TROVALIN_OPENVR_SDK)
// A build on Valve's own headers (TROVALIN_OPENVR_HEADERS=sdk): each of Valve's two headers holds
// these types itself, so this includes the one of the binary's side. The client side
// (openvr_client_api) defines TROVALIN_OPENVR_SDK_CLIENT_SIDE; everything else, which needs only
// the shared types, gets the driver header.
#if defined(_OPENVR_API) || defined(_OPENVR_DRIVER_API)
// One of Valve's headers is in already.
#elif defined(TROVALIN_OPENVR_SDK_CLIENT_SIDE)
#include <openvr.h>
#else
#include <openvr_driver.h>
#endif
#else  // our own declarations

#include <cstddef>
#include <cstdint>

namespace vr {

// ---- Scalar and handle types --------------------------------------------------------------------

typedef uint32_t TrackedDeviceIndex_t;
// A property container is named by a 64-bit handle, not by the 32-bit device index, so the two
// must not be stored in each other's fields: a handle loses its upper half in a
// TrackedDeviceIndex_t.
typedef uint64_t PropertyContainerHandle_t;
typedef uint32_t PropertyTypeTag_t;
typedef uint64_t VRInputComponentHandle_t;
// An alias, not a type of its own: the compiler accepts a driver handle wherever a property
// container handle is expected, and overloads cannot tell them apart.
typedef PropertyContainerHandle_t DriverHandle_t;
typedef uint32_t DriverId_t;

static const TrackedDeviceIndex_t k_unTrackedDeviceIndex_Hmd = 0;
// Device indices run from 0 to 63, so an array with one entry per device needs 64 entries.
static const uint32_t k_unMaxTrackedDeviceCount = 64;
// This value and the invalid index both lie far above 63, so one check for index <
// k_unMaxTrackedDeviceCount rejects both before an array access.
static const TrackedDeviceIndex_t k_unTrackedDeviceIndexOther = 0xFFFFFFFE;
static const TrackedDeviceIndex_t k_unTrackedDeviceIndexInvalid = 0xFFFFFFFF;
// Zero is the invalid value for containers, driver handles and input components, but not for
// device indices, where 0 is the HMD. Zero-filled memory therefore holds no valid handle, yet its
// device index names the HMD and has to be set to the invalid index explicitly.
static const PropertyContainerHandle_t k_ulInvalidPropertyContainer = 0;
static const DriverHandle_t k_ulInvalidDriverHandle = 0;
static const VRInputComponentHandle_t k_ulInvalidInputComponentHandle = 0;
static const PropertyTypeTag_t k_unInvalidPropertyTag = 0;
// 32 * 1024 = 32768 bytes.
static const uint32_t k_unMaxPropertyStringSize = 32 * 1024;
static const uint32_t k_unMaxDriverDebugResponseSize = 32768;

// Property type tags.
static const PropertyTypeTag_t k_unFloatPropertyTag = 1;
static const PropertyTypeTag_t k_unInt32PropertyTag = 2;
static const PropertyTypeTag_t k_unUint64PropertyTag = 3;
static const PropertyTypeTag_t k_unBoolPropertyTag = 4;
static const PropertyTypeTag_t k_unStringPropertyTag = 5;
static const PropertyTypeTag_t k_unErrorPropertyTag = 6;
static const PropertyTypeTag_t k_unDoublePropertyTag = 7;

// ---- Math types ---------------------------------------------------------------------------------

#pragma pack(push, 8)

struct HmdMatrix34_t {
    // Indexed as m[row][column]. The fourth column is the translation (m[0][3], m[1][3], m[2][3]),
    // the left 3x3 block the rotation; the bottom row 0 0 0 1 is implied. Code that stores
    // matrices by column must transpose.
    float m[3][4];
};

struct HmdMatrix44_t {
    float m[4][4];
};

struct HmdVector3_t {
    float v[3];
};

struct HmdVector4_t {
    float v[4];
};

struct HmdVector2_t {
    float v[2];
};

struct HmdQuaternion_t {
    // The scalar part comes first, so {1, 0, 0, 0} is the identity. Math code that keeps x, y, z,
    // w needs its components reordered, not copied as a block.
    double w, x, y, z;
};

// Same order as HmdQuaternion_t but half the size (16 bytes against 32), so convert between the
// two component by component, never with memcpy.
struct HmdQuaternionf_t {
    float w, x, y, z;
};

// Two corners, not a corner and a size: the width is vBottomRight.v[0] - vTopLeft.v[0].
struct HmdRect2_t {
    HmdVector2_t vTopLeft;
    HmdVector2_t vBottomRight;
};

struct VRBoneTransform_t {
    // Four floats although a position needs three, which puts the orientation at offset 16 and
    // makes one bone 32 bytes.
    HmdVector4_t position;
    HmdQuaternionf_t orientation;
};

// ---- Enums --------------------------------------------------------------------------------------

enum ETrackedDeviceClass {
    TrackedDeviceClass_Invalid = 0,
    TrackedDeviceClass_HMD = 1,
    TrackedDeviceClass_Controller = 2,
    TrackedDeviceClass_GenericTracker = 3,
    TrackedDeviceClass_TrackingReference = 4,
    TrackedDeviceClass_DisplayRedirect = 5,
    // Takes the next value, 6, so a loop over the classes ends with < here.
    TrackedDeviceClass_Max
};

// A loop over these roles must end with <= TrackedControllerRole_Max; with < it would skip Stylus.
enum ETrackedControllerRole {
    TrackedControllerRole_Invalid = 0,
    TrackedControllerRole_LeftHand = 1,
    TrackedControllerRole_RightHand = 2,
    TrackedControllerRole_OptOut = 3,
    TrackedControllerRole_Treadmill = 4,
    TrackedControllerRole_Stylus = 5,
    TrackedControllerRole_Max = 5,  // equal to Stylus, not one past the last
};

// No name has the value 0, so a zero-filled pose holds a result that matches none of these cases;
// a switch over it needs a default.
enum ETrackingResult {
    TrackingResult_Uninitialized = 1,
    TrackingResult_Calibrating_InProgress = 100,
    TrackingResult_Calibrating_OutOfRange = 101,
    TrackingResult_Running_OK = 200,
    TrackingResult_Running_OutOfRange = 201,
    TrackingResult_Fallback_RotationOnly = 300,
};

enum ETrackingUniverseOrigin {
    TrackingUniverseSeated = 0,
    TrackingUniverseStanding = 1,
    TrackingUniverseRawAndUncalibrated = 2,
};

// The ending of a name tells the value's type: _String goes with tag 5, _Int32 with tag 2. The
// numbers have gaps (1003 is followed by 1005), so each entry keeps its explicit value.
enum ETrackedDeviceProperty {
    Prop_Invalid = 0,
    Prop_TrackingSystemName_String = 1000,
    Prop_ModelNumber_String = 1001,
    Prop_SerialNumber_String = 1002,
    Prop_RenderModelName_String = 1003,
    Prop_ManufacturerName_String = 1005,
    Prop_DeviceClass_Int32 = 1029,
    Prop_InputProfilePath_String = 1037,
    Prop_ControllerRoleHint_Int32 = 3007,
    Prop_ControllerType_String = 7000,
    Prop_ControllerHandSelectionPriority_Int32 = 7002,
    Prop_TrackedDeviceProperty_Max = 1000000,
};

// Success is 0 and every failure is nonzero.
enum ETrackedPropertyError {
    TrackedProp_Success = 0,
    TrackedProp_WrongDataType = 1,
    TrackedProp_WrongDeviceClass = 2,
    TrackedProp_BufferTooSmall = 3,
    TrackedProp_UnknownProperty = 4,
    TrackedProp_InvalidDevice = 5,
    TrackedProp_CouldNotContactServer = 6,
    TrackedProp_ValueNotProvidedByDevice = 7,
    TrackedProp_StringExceedsMaximumLength = 8,
    TrackedProp_NotYetAvailable = 9,
    TrackedProp_PermissionDenied = 10,
    TrackedProp_InvalidOperation = 11,
    TrackedProp_CannotWriteToWildcards = 12,
    TrackedProp_IPCReadFailure = 13,
    TrackedProp_OutOfMemory = 14,
    TrackedProp_InvalidContainer = 15,
};

// The codes are grouped by range: 100 to 140 for start-up, 200 to 209 for drivers, 300 to 305 for
// IPC, 2000 for Steam. They cross the binary boundary as plain numbers, so renumbering one changes
// its meaning for the other side.
enum EVRInitError {
    VRInitError_None = 0,
    VRInitError_Unknown = 1,
    VRInitError_Init_InstallationNotFound = 100,
    VRInitError_Init_InstallationCorrupt = 101,
    VRInitError_Init_VRClientDLLNotFound = 102,
    VRInitError_Init_FileNotFound = 103,
    VRInitError_Init_FactoryNotFound = 104,
    VRInitError_Init_InterfaceNotFound = 105,
    VRInitError_Init_InvalidInterface = 106,
    VRInitError_Init_UserConfigDirectoryInvalid = 107,
    VRInitError_Init_HmdNotFound = 108,
    VRInitError_Init_NotInitialized = 109,
    VRInitError_Init_PathRegistryNotFound = 110,
    VRInitError_Init_NoConfigPath = 111,
    VRInitError_Init_NoLogPath = 112,
    VRInitError_Init_PathRegistryNotWritable = 113,
    VRInitError_Init_AppInfoInitFailed = 114,
    VRInitError_Init_Retry = 115,
    VRInitError_Init_InitCanceledByUser = 116,
    VRInitError_Init_AnotherAppLaunching = 117,
    VRInitError_Init_SettingsInitFailed = 118,
    VRInitError_Init_ShuttingDown = 119,
    VRInitError_Init_TooManyObjects = 120,
    VRInitError_Init_NoServerForBackgroundApp = 121,
    VRInitError_Init_NotSupportedWithCompositor = 122,
    VRInitError_Init_NotAvailableToUtilityApps = 123,
    VRInitError_Init_Internal = 124,
    VRInitError_Init_HmdDriverIdIsNone = 125,
    VRInitError_Init_HmdNotFoundPresenceFailed = 126,
    VRInitError_Init_VRMonitorNotFound = 127,
    VRInitError_Init_VRMonitorStartupFailed = 128,
    VRInitError_Init_LowPowerWatchdogNotSupported = 129,
    VRInitError_Init_InvalidApplicationType = 130,
    VRInitError_Init_NotAvailableToWatchdogApps = 131,
    VRInitError_Init_WatchdogDisabledInSettings = 132,
    VRInitError_Init_VRDashboardNotFound = 133,
    VRInitError_Init_VRDashboardStartupFailed = 134,
    VRInitError_Init_VRHomeNotFound = 135,
    VRInitError_Init_VRHomeStartupFailed = 136,
    VRInitError_Init_RebootingBusy = 137,
    VRInitError_Init_FirmwareUpdateBusy = 138,
    VRInitError_Init_FirmwareRecoveryBusy = 139,
    VRInitError_Init_USBServiceBusy = 140,
    VRInitError_Driver_Failed = 200,
    VRInitError_Driver_Unknown = 201,
    VRInitError_Driver_HmdUnknown = 202,
    VRInitError_Driver_NotLoaded = 203,
    VRInitError_Driver_RuntimeOutOfDate = 204,
    VRInitError_Driver_HmdInUse = 205,
    VRInitError_Driver_NotCalibrated = 206,
    VRInitError_Driver_CalibrationInvalid = 207,
    VRInitError_Driver_HmdDisplayNotFound = 208,
    VRInitError_Driver_TrackedDeviceInterfaceUnknown = 209,
    VRInitError_IPC_ServerInitFailed = 300,
    VRInitError_IPC_ConnectFailed = 301,
    VRInitError_IPC_SharedStateInitFailed = 302,
    VRInitError_IPC_CompositorInitFailed = 303,
    VRInitError_IPC_MutexInitFailed = 304,
    VRInitError_IPC_Failed = 305,
    VRInitError_Steam_SteamInstallationNotFound = 2000,
};

// ---- The tracked-device pose (80 bytes) ---------------------------------------------------------

struct TrackedDevicePose_t {
    // Maps device coordinates into the tracking universe, so the device's position is the fourth
    // column.
    HmdMatrix34_t mDeviceToAbsoluteTracking;
    HmdVector3_t vVelocity;
    HmdVector3_t vAngularVelocity;
    ETrackingResult eTrackingResult;
    // The two flags take bytes 76 and 77; bytes 78 and 79 are padding with no defined content, so
    // compare poses by member, not with memcmp.
    bool bPoseIsValid;
    bool bDeviceIsConnected;
};

#pragma pack(pop)

// 3 rows * 4 columns * 4 bytes = 48. A mismatch stops the build here instead of garbling data at
// run time.
static_assert(sizeof(HmdMatrix34_t) == 48);
static_assert(sizeof(HmdQuaternion_t) == 32);
// The members add up to 48 + 12 + 12 + 4 + 1 + 1 = 78 bytes, rounded up to 80 by the 4-byte
// alignment.
static_assert(sizeof(TrackedDevicePose_t) == 80);
static_assert(offsetof(TrackedDevicePose_t, vVelocity) == 48);
static_assert(offsetof(TrackedDevicePose_t, vAngularVelocity) == 60);
// 60 + 12 = 72; the flags starting at 76 confirm that the enum takes four bytes.
static_assert(offsetof(TrackedDevicePose_t, eTrackingResult) == 72);
static_assert(offsetof(TrackedDevicePose_t, bPoseIsValid) == 76);
static_assert(offsetof(TrackedDevicePose_t, bDeviceIsConnected) == 77);

}  // namespace vr

#endif  // TROVALIN_OPENVR_SDK
