// The rows of the OpenVR ABI table. driver_rows.cpp and client_rows.cpp are compiled twice, once
// against our declarations (openvr/) and once against Valve's headers, into two programs that
// print the same rows; compare_tables.cmake runs both and fails on any row that differs.
//
// A row is "<side> <kind> <name> = <value>", one per line:
//   slot      a virtual method's vtable slot (from its member pointer, Itanium ABI: g++ and MinGW)
//   slots     the number of vtable slots of an interface (a new virtual in a derived class lands
//             just after the last one), so that an extra or a missing method shows
//   type      a method's, function's or typedef's type as the compiler mangles it: parameter and
//             return types, float against double, bool against int
//   size      a struct's or enum's size and alignment
//   field     a field's offset and type
//   value     an enumerator's or a constant's value
//   string    an interface version string
//
// Everything here has internal linkage: each translation unit prints the types of its own side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <typeinfo>

#include "tests/support/vtable_slot.h"

namespace {

// The macros below all print through here, so the layout of a row is set in one place. The two
// programs' rows are compared as text, so a value has to be spelled the same way whenever the
// declarations agree: no addresses, and nothing that changes from run to run.
// ABI_VALUE(VRInitError_None) on the driver side gives "driver value VRInitError_None = 0".
inline void Row(const char* side, const char* kind, const std::string& name,
                const std::string& value) {
    // printf takes C strings for %s, so the two std::string arguments go through c_str(). The
    // newline ends the row; a name or value with a newline of its own would split into two.
    std::printf("%s %s %s = %s\n", side, kind, name.c_str(), value.c_str());
}

// An interface with one more virtual method: its slot is the interface's slot count.
template <typename Interface>
class AfterLastSlot : public Interface {
public:
    // With single inheritance the Itanium ABI appends a derived class's new virtuals to the base's
    // vtable. The name must match no method of the interface: a method of the same name and
    // signature would override the inherited one and take over its slot instead of getting a new
    // one. It is pure because no object of this class is made and the method needs no body.
    virtual void TrovalinAfterLastSlot() = 0;
};

// Slots are numbered from zero, so the index of the first slot after the interface equals the
// number of slots before it. An interface with one method in slot 0 puts the added method in slot
// 1, and the count is 1. This counts slots, not methods: under the Itanium ABI a virtual
// destructor takes two. The interface must not be final, since AfterLastSlot derives from it.
template <typename Interface>
std::size_t SlotCount() {
    // A pointer to a member can be formed from an abstract class, so neither an object nor an
    // implementation of the interface is needed. Naming the member here is also what instantiates
    // AfterLastSlot for this interface.
    return test_support::SlotOf(&AfterLastSlot<Interface>::TrovalinAfterLastSlot);
}

// Makes a C string printable even when it is null, which std::string cannot be built from. The
// null that ends k_InterfaceVersions in the driver rows comes through here and prints as "(null)",
// so the end of the list has a row of its own. An empty string prints as nothing after the equals
// sign and stays distinct from null.
inline std::string Text(const char* value) {
    return value == nullptr ? std::string("(null)") : std::string(value);
}

}  // namespace

#define ABI_SLOT_ONLY(I, M) \
    Row(kSide, "slot", #I "::" #M, std::to_string(test_support::SlotOf(&vr::I::M)))
// Prints two rows, the slot and then the type. They catch different mistakes: two methods in
// swapped order keep their types but change slots, while a float parameter declared as double
// keeps its slot but changes the type. The member pointer's type also carries the class that
// declares the method, so one inherited from a base shows the base's name. This expands to two
// statements, so use it inside a block, not as the body of an if without braces.
#define ABI_SLOT(I, M)   \
    ABI_SLOT_ONLY(I, M); \
    Row(kSide, "type", #I "::" #M, typeid(decltype(&vr::I::M)).name())
// For interfaces declared in full on both sides. An extra method at the end moves no other slot,
// so this row is the one that shows it. An interface declared in part would differ here by design,
// which is why the client rows leave it out for IVRSystem.
#define ABI_SLOTS(I) Row(kSide, "slots", #I, std::to_string(SlotCount<vr::I>()))
// typeid sees through a typedef to the type behind it, so the row compares what the name stands
// for: a typedef of unsigned int prints "j" with g++. It also drops a top-level const or
// reference. The spelling of name() belongs to the compiler and target, so the two programs have
// to be built with the same ones.
#define ABI_TYPE(T) Row(kSide, "type", #T, typeid(vr::T).name())
// decltype does not evaluate or use the function, so the program links without a definition of it.
// The row holds the return and parameter types in mangled form. As with methods, an overloaded
// name would not compile here.
#define ABI_FUNCTION(F) Row(kSide, "type", #F, typeid(decltype(vr::F)).name())
// The alignment stands beside the size because two types can have the same size and still be
// placed differently inside another struct. Three floats in a struct print "12 align 4". For an
// enum the row shows the size of its underlying type, which matters wherever the enum is a field
// or a parameter.
#define ABI_SIZE(T)        \
    Row(kSide, "size", #T, \
        std::to_string(sizeof(vr::T)) + " align " + std::to_string(alignof(vr::T)))
// The offset shows a field that has moved; the type shows one that was swapped for another of the
// same size, such as a float for a 32-bit integer, which would move nothing. In HmdQuaternion_t,
// four doubles starting with w, the field x prints "8 d". Array bounds are part of the type, so
// the 3 by 4 float matrix m prints "0 A3_A4_f". A field added after the last one listed shows in
// the ABI_SIZE row instead.
#define ABI_FIELD(T, F)             \
    Row(kSide, "field", #T "::" #F, \
        std::to_string(offsetof(vr::T, F)) + " " + typeid(decltype(vr::T::F)).name())
// The cast gives enumerators and integer constants of any width one common type for
// std::to_string. It keeps the difference between signed and unsigned 32-bit values: 0xFFFFFFFF
// prints as 4294967295 and -1 as -1. A 64-bit unsigned constant above the signed range prints as a
// negative number, in the same way on both sides. A constant with a fraction would lose it, so
// this is for whole numbers.
#define ABI_VALUE(X) Row(kSide, "value", #X, std::to_string(static_cast<long long>(vr::X)))
// Compares the characters, not the pointer or the declared type, so a char array on one side and a
// char pointer on the other give the same row. Text turns a null constant into "(null)".
#define ABI_STRING(X) Row(kSide, "string", #X, Text(vr::X))

// Every initialisation error (the relay reports them by value and by name).
#define ABI_INIT_ERROR_ROWS()                                    \
    ABI_VALUE(VRInitError_None);                                 \
    ABI_VALUE(VRInitError_Unknown);                              \
    ABI_VALUE(VRInitError_Init_InstallationNotFound);            \
    ABI_VALUE(VRInitError_Init_InstallationCorrupt);             \
    ABI_VALUE(VRInitError_Init_VRClientDLLNotFound);             \
    ABI_VALUE(VRInitError_Init_FileNotFound);                    \
    ABI_VALUE(VRInitError_Init_FactoryNotFound);                 \
    ABI_VALUE(VRInitError_Init_InterfaceNotFound);               \
    ABI_VALUE(VRInitError_Init_InvalidInterface);                \
    ABI_VALUE(VRInitError_Init_UserConfigDirectoryInvalid);      \
    ABI_VALUE(VRInitError_Init_HmdNotFound);                     \
    ABI_VALUE(VRInitError_Init_NotInitialized);                  \
    ABI_VALUE(VRInitError_Init_PathRegistryNotFound);            \
    ABI_VALUE(VRInitError_Init_NoConfigPath);                    \
    ABI_VALUE(VRInitError_Init_NoLogPath);                       \
    ABI_VALUE(VRInitError_Init_PathRegistryNotWritable);         \
    ABI_VALUE(VRInitError_Init_AppInfoInitFailed);               \
    ABI_VALUE(VRInitError_Init_Retry);                           \
    ABI_VALUE(VRInitError_Init_InitCanceledByUser);              \
    ABI_VALUE(VRInitError_Init_AnotherAppLaunching);             \
    ABI_VALUE(VRInitError_Init_SettingsInitFailed);              \
    ABI_VALUE(VRInitError_Init_ShuttingDown);                    \
    ABI_VALUE(VRInitError_Init_TooManyObjects);                  \
    ABI_VALUE(VRInitError_Init_NoServerForBackgroundApp);        \
    ABI_VALUE(VRInitError_Init_NotSupportedWithCompositor);      \
    ABI_VALUE(VRInitError_Init_NotAvailableToUtilityApps);       \
    ABI_VALUE(VRInitError_Init_Internal);                        \
    ABI_VALUE(VRInitError_Init_HmdDriverIdIsNone);               \
    ABI_VALUE(VRInitError_Init_HmdNotFoundPresenceFailed);       \
    ABI_VALUE(VRInitError_Init_VRMonitorNotFound);               \
    ABI_VALUE(VRInitError_Init_VRMonitorStartupFailed);          \
    ABI_VALUE(VRInitError_Init_LowPowerWatchdogNotSupported);    \
    ABI_VALUE(VRInitError_Init_InvalidApplicationType);          \
    ABI_VALUE(VRInitError_Init_NotAvailableToWatchdogApps);      \
    ABI_VALUE(VRInitError_Init_WatchdogDisabledInSettings);      \
    ABI_VALUE(VRInitError_Init_VRDashboardNotFound);             \
    ABI_VALUE(VRInitError_Init_VRDashboardStartupFailed);        \
    ABI_VALUE(VRInitError_Init_VRHomeNotFound);                  \
    ABI_VALUE(VRInitError_Init_VRHomeStartupFailed);             \
    ABI_VALUE(VRInitError_Init_RebootingBusy);                   \
    ABI_VALUE(VRInitError_Init_FirmwareUpdateBusy);              \
    ABI_VALUE(VRInitError_Init_FirmwareRecoveryBusy);            \
    ABI_VALUE(VRInitError_Init_USBServiceBusy);                  \
    ABI_VALUE(VRInitError_Driver_Failed);                        \
    ABI_VALUE(VRInitError_Driver_Unknown);                       \
    ABI_VALUE(VRInitError_Driver_HmdUnknown);                    \
    ABI_VALUE(VRInitError_Driver_NotLoaded);                     \
    ABI_VALUE(VRInitError_Driver_RuntimeOutOfDate);              \
    ABI_VALUE(VRInitError_Driver_HmdInUse);                      \
    ABI_VALUE(VRInitError_Driver_NotCalibrated);                 \
    ABI_VALUE(VRInitError_Driver_CalibrationInvalid);            \
    ABI_VALUE(VRInitError_Driver_HmdDisplayNotFound);            \
    ABI_VALUE(VRInitError_Driver_TrackedDeviceInterfaceUnknown); \
    ABI_VALUE(VRInitError_IPC_ServerInitFailed);                 \
    ABI_VALUE(VRInitError_IPC_ConnectFailed);                    \
    ABI_VALUE(VRInitError_IPC_SharedStateInitFailed);            \
    ABI_VALUE(VRInitError_IPC_CompositorInitFailed);             \
    ABI_VALUE(VRInitError_IPC_MutexInitFailed);                  \
    ABI_VALUE(VRInitError_IPC_Failed);                           \
    ABI_VALUE(VRInitError_Steam_SteamInstallationNotFound)

// The types both of the SDK's headers declare (our openvr_types.h), printed by each side. (Our
// openvr_types.h also has the input component handle, which only the driver header declares.)
#define ABI_SHARED_ROWS()                                      \
    ABI_TYPE(TrackedDeviceIndex_t);                            \
    ABI_TYPE(PropertyContainerHandle_t);                       \
    ABI_TYPE(PropertyTypeTag_t);                               \
    ABI_TYPE(DriverHandle_t);                                  \
    ABI_TYPE(DriverId_t);                                      \
    ABI_VALUE(k_unTrackedDeviceIndex_Hmd);                     \
    ABI_VALUE(k_unMaxTrackedDeviceCount);                      \
    ABI_VALUE(k_unTrackedDeviceIndexOther);                    \
    ABI_VALUE(k_unTrackedDeviceIndexInvalid);                  \
    ABI_VALUE(k_ulInvalidPropertyContainer);                   \
    ABI_VALUE(k_ulInvalidDriverHandle);                        \
    ABI_VALUE(k_unInvalidPropertyTag);                         \
    ABI_VALUE(k_unMaxPropertyStringSize);                      \
    ABI_VALUE(k_unMaxDriverDebugResponseSize);                 \
    ABI_VALUE(k_unFloatPropertyTag);                           \
    ABI_VALUE(k_unInt32PropertyTag);                           \
    ABI_VALUE(k_unUint64PropertyTag);                          \
    ABI_VALUE(k_unBoolPropertyTag);                            \
    ABI_VALUE(k_unStringPropertyTag);                          \
    ABI_VALUE(k_unErrorPropertyTag);                           \
    ABI_VALUE(k_unDoublePropertyTag);                          \
    ABI_SIZE(HmdMatrix34_t);                                   \
    ABI_FIELD(HmdMatrix34_t, m);                               \
    ABI_SIZE(HmdMatrix44_t);                                   \
    ABI_FIELD(HmdMatrix44_t, m);                               \
    ABI_SIZE(HmdVector3_t);                                    \
    ABI_FIELD(HmdVector3_t, v);                                \
    ABI_SIZE(HmdVector4_t);                                    \
    ABI_FIELD(HmdVector4_t, v);                                \
    ABI_SIZE(HmdVector2_t);                                    \
    ABI_FIELD(HmdVector2_t, v);                                \
    ABI_SIZE(HmdQuaternion_t);                                 \
    ABI_FIELD(HmdQuaternion_t, w);                             \
    ABI_FIELD(HmdQuaternion_t, x);                             \
    ABI_FIELD(HmdQuaternion_t, y);                             \
    ABI_FIELD(HmdQuaternion_t, z);                             \
    ABI_SIZE(HmdQuaternionf_t);                                \
    ABI_FIELD(HmdQuaternionf_t, w);                            \
    ABI_FIELD(HmdQuaternionf_t, x);                            \
    ABI_FIELD(HmdQuaternionf_t, y);                            \
    ABI_FIELD(HmdQuaternionf_t, z);                            \
    ABI_SIZE(HmdRect2_t);                                      \
    ABI_FIELD(HmdRect2_t, vTopLeft);                           \
    ABI_FIELD(HmdRect2_t, vBottomRight);                       \
    ABI_SIZE(VRBoneTransform_t);                               \
    ABI_FIELD(VRBoneTransform_t, position);                    \
    ABI_FIELD(VRBoneTransform_t, orientation);                 \
    ABI_SIZE(TrackedDevicePose_t);                             \
    ABI_FIELD(TrackedDevicePose_t, mDeviceToAbsoluteTracking); \
    ABI_FIELD(TrackedDevicePose_t, vVelocity);                 \
    ABI_FIELD(TrackedDevicePose_t, vAngularVelocity);          \
    ABI_FIELD(TrackedDevicePose_t, eTrackingResult);           \
    ABI_FIELD(TrackedDevicePose_t, bPoseIsValid);              \
    ABI_FIELD(TrackedDevicePose_t, bDeviceIsConnected);        \
    ABI_SIZE(ETrackedDeviceClass);                             \
    ABI_VALUE(TrackedDeviceClass_Invalid);                     \
    ABI_VALUE(TrackedDeviceClass_HMD);                         \
    ABI_VALUE(TrackedDeviceClass_Controller);                  \
    ABI_VALUE(TrackedDeviceClass_GenericTracker);              \
    ABI_VALUE(TrackedDeviceClass_TrackingReference);           \
    ABI_VALUE(TrackedDeviceClass_DisplayRedirect);             \
    ABI_VALUE(TrackedDeviceClass_Max);                         \
    ABI_SIZE(ETrackedControllerRole);                          \
    ABI_VALUE(TrackedControllerRole_Invalid);                  \
    ABI_VALUE(TrackedControllerRole_LeftHand);                 \
    ABI_VALUE(TrackedControllerRole_RightHand);                \
    ABI_VALUE(TrackedControllerRole_OptOut);                   \
    ABI_VALUE(TrackedControllerRole_Treadmill);                \
    ABI_VALUE(TrackedControllerRole_Stylus);                   \
    ABI_VALUE(TrackedControllerRole_Max);                      \
    ABI_SIZE(ETrackingResult);                                 \
    ABI_VALUE(TrackingResult_Uninitialized);                   \
    ABI_VALUE(TrackingResult_Calibrating_InProgress);          \
    ABI_VALUE(TrackingResult_Calibrating_OutOfRange);          \
    ABI_VALUE(TrackingResult_Running_OK);                      \
    ABI_VALUE(TrackingResult_Running_OutOfRange);              \
    ABI_VALUE(TrackingResult_Fallback_RotationOnly);           \
    ABI_SIZE(ETrackingUniverseOrigin);                         \
    ABI_VALUE(TrackingUniverseSeated);                         \
    ABI_VALUE(TrackingUniverseStanding);                       \
    ABI_VALUE(TrackingUniverseRawAndUncalibrated);             \
    ABI_SIZE(ETrackedDeviceProperty);                          \
    ABI_VALUE(Prop_Invalid);                                   \
    ABI_VALUE(Prop_TrackingSystemName_String);                 \
    ABI_VALUE(Prop_ModelNumber_String);                        \
    ABI_VALUE(Prop_SerialNumber_String);                       \
    ABI_VALUE(Prop_RenderModelName_String);                    \
    ABI_VALUE(Prop_ManufacturerName_String);                   \
    ABI_VALUE(Prop_DeviceClass_Int32);                         \
    ABI_VALUE(Prop_InputProfilePath_String);                   \
    ABI_VALUE(Prop_ControllerRoleHint_Int32);                  \
    ABI_VALUE(Prop_ControllerType_String);                     \
    ABI_VALUE(Prop_ControllerHandSelectionPriority_Int32);     \
    ABI_VALUE(Prop_TrackedDeviceProperty_Max);                 \
    ABI_SIZE(ETrackedPropertyError);                           \
    ABI_VALUE(TrackedProp_Success);                            \
    ABI_VALUE(TrackedProp_WrongDataType);                      \
    ABI_VALUE(TrackedProp_WrongDeviceClass);                   \
    ABI_VALUE(TrackedProp_BufferTooSmall);                     \
    ABI_VALUE(TrackedProp_UnknownProperty);                    \
    ABI_VALUE(TrackedProp_InvalidDevice);                      \
    ABI_VALUE(TrackedProp_CouldNotContactServer);              \
    ABI_VALUE(TrackedProp_ValueNotProvidedByDevice);           \
    ABI_VALUE(TrackedProp_StringExceedsMaximumLength);         \
    ABI_VALUE(TrackedProp_NotYetAvailable);                    \
    ABI_VALUE(TrackedProp_PermissionDenied);                   \
    ABI_VALUE(TrackedProp_InvalidOperation);                   \
    ABI_VALUE(TrackedProp_CannotWriteToWildcards);             \
    ABI_VALUE(TrackedProp_IPCReadFailure);                     \
    ABI_VALUE(TrackedProp_OutOfMemory);                        \
    ABI_VALUE(TrackedProp_InvalidContainer);                   \
    ABI_SIZE(EVRInitError);                                    \
    ABI_INIT_ERROR_ROWS()
