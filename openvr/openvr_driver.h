// ABI-compatible declarations of the driver side of the OpenVR SDK (version 1.16.8): the interfaces
// a SteamVR driver implements or calls, with their full slot order, the driver-side structures, and
// the SDK's header-only helpers (driver context, cached accessors, property setters, interface
// list). Slots, layouts and values are compared with Valve's header by tests/abi. The one
// deliberate difference is slot 5 of ITrackedDeviceServerDriver under MinGW (support/pose_slot.h).
//
// A binary includes either this header or openvr.h, never both.
#pragma once

#ifdef TROVALIN_OPENVR_CLIENT_SIDE
#error "openvr_driver.h and openvr.h must not be used in the same binary"
#endif
// Makes openvr.h stop with its own #error when it is included after this header in the same
// translation unit; the test above catches the opposite order.
#define TROVALIN_OPENVR_DRIVER_SIDE 1

#include <cstddef>
#include <cstdint>

#include "openvr/openvr_types.h"

namespace vr {

// ---- Interface version strings ------------------------------------------------------------------

static const char* const IVRSettings_Version = "IVRSettings_003";
// Each string names one exact slot layout. The number at its end belongs to the class declared
// further down, so when a class changes to another layout its string has to change with it.
static const char* const ITrackedDeviceServerDriver_Version = "ITrackedDeviceServerDriver_005";
static const char* const IVRDisplayComponent_Version = "IVRDisplayComponent_002";
static const char* const IVRDriverDirectModeComponent_Version = "IVRDriverDirectModeComponent_007";
static const char* const IVRCameraComponent_Version = "IVRCameraComponent_003";
static const char* const IServerTrackedDeviceProvider_Version = "IServerTrackedDeviceProvider_004";
static const char* const IVRWatchdogProvider_Version = "IVRWatchdogProvider_001";
static const char* const IVRVirtualDisplay_Version = "IVRVirtualDisplay_002";
static const char* const IVRDriverManager_Version = "IVRDriverManager_001";
static const char* const IVRResources_Version = "IVRResources_001";
static const char* const IVRCompositorPluginProvider_Version = "IVRCompositorPluginProvider_001";
// This string and the next three are requested from the host by the accessors below. They name
// interfaces the driver calls, and they are not entries of k_InterfaceVersions.
static const char* const IVRServerDriverHost_Version = "IVRServerDriverHost_006";
static const char* const IVRProperties_Version = "IVRProperties_001";
static const char* const IVRDriverLog_Version = "IVRDriverLog_001";
static const char* const IVRDriverInput_Version = "IVRDriverInput_003";

// The versions this driver is built against, null-terminated, as the runtime expects them from
// IServerTrackedDeviceProvider::GetInterfaceVersions.
static const char* const k_InterfaceVersions[] = {
    IVRSettings_Version,
    ITrackedDeviceServerDriver_Version,
    IVRDisplayComponent_Version,
    IVRDriverDirectModeComponent_Version,
    IVRCameraComponent_Version,
    IServerTrackedDeviceProvider_Version,
    IVRWatchdogProvider_Version,
    IVRVirtualDisplay_Version,
    IVRDriverManager_Version,
    IVRResources_Version,
    IVRCompositorPluginProvider_Version,
    nullptr,
};

// ---- Driver-side enums --------------------------------------------------------------------------

enum EVRInputError {
    VRInputError_None = 0,
    VRInputError_NameNotFound = 1,
    VRInputError_WrongType = 2,
    VRInputError_InvalidHandle = 3,
    VRInputError_InvalidParam = 4,
    VRInputError_NoSteam = 5,
    VRInputError_MaxCapacityReached = 6,
    VRInputError_IPCError = 7,
    VRInputError_NoActiveActionSet = 8,
    VRInputError_InvalidDevice = 9,
};

enum EVRScalarType {
    VRScalarType_Absolute = 0,
    VRScalarType_Relative = 1,
};

// One-sided scalars run from 0 to 1, as a trigger does; two-sided ones run from -1 to 1 with the
// rest position at 0, as a joystick axis does.
enum EVRScalarUnits {
    VRScalarUnits_NormalizedOneSided = 0,
    VRScalarUnits_NormalizedTwoSided = 1,
};

enum EVRSkeletalTrackingLevel {
    VRSkeletalTracking_Estimated = 0,
    VRSkeletalTracking_Partial = 1,
    VRSkeletalTracking_Full = 2,
};

enum EVRSkeletalMotionRange {
    VRSkeletalMotionRange_WithController = 0,
    VRSkeletalMotionRange_WithoutController = 1,
};

enum EPropertyWriteType {
    PropertyWrite_Set = 0,
    PropertyWrite_Erase = 1,
    PropertyWrite_SetError = 2,
};

// VREvent_t carries its type as a plain uint32_t, so it can hold numbers that have no enumerator
// here. Compare it as an integer: the largest enumerator is 1700, so this enum can only represent
// 0 to 2047, and casting a larger number to it is undefined.
enum EVREventType {
    VREvent_None = 0,
    VREvent_TrackedDeviceActivated = 100,
    VREvent_TrackedDeviceDeactivated = 101,
    VREvent_Quit = 700,
    VREvent_Input_HapticVibration = 1700,
};

// ---- Events (only needed for the host's PollNextEvent slot) -------------------------------------

struct VREvent_HapticVibration_t {
    uint64_t containerHandle;
    uint64_t componentHandle;
    float fDurationSeconds;
    float fFrequency;
    float fAmplitude;
};

// Six 64-bit words, 48 bytes, give the union its size. The haptic member alone needs 8 + 8 + 3 * 4
// = 28 bytes, padded to 32, so dropping this struct would shrink every event.
struct VREvent_Reserved_t {
    uint64_t reserved0, reserved1, reserved2, reserved3, reserved4, reserved5;
};

union VREvent_Data_t {
    VREvent_Reserved_t reserved;
    VREvent_HapticVibration_t hapticVibration;
};

// Linux keeps the SDK's historic 4-byte packing of the event structure; Windows uses natural
// layout.
#if defined(__linux__)
#pragma pack(push, 4)
#else
#pragma pack(push, 8)
#endif
// Three 4-byte fields come before the union, which ends them at offset 12. With 4-byte packing the
// data starts right there and the total is 12 + 48 = 60; with natural layout the union's 8-byte
// alignment moves it to 16 and the total is 64.
struct VREvent_t {
    uint32_t eventType;
    TrackedDeviceIndex_t trackedDeviceIndex;
    float eventAgeSeconds;
    // Under the 4-byte packing this member can lie at an address that is not a multiple of 8. Copy
    // its 64-bit handles out by value rather than binding pointers or references to them.
    VREvent_Data_t data;
};
#pragma pack(pop)

static_assert(sizeof(VREvent_Data_t) == 48);
#if defined(__linux__)
static_assert(sizeof(VREvent_t) == 60 && offsetof(VREvent_t, data) == 12);
#else
static_assert(sizeof(VREvent_t) == 64 && offsetof(VREvent_t, data) == 16);
#endif

struct Compositor_FrameTiming;  // never dereferenced by a driver

// ---- Driver pose (280 bytes, natural layout) ----------------------------------------------------

struct DriverPose_t {
    // No member has an initializer, so a pose declared without braces holds indeterminate values.
    // Value-initialising it with {} zeroes everything, but an all-zero quaternion is not a
    // rotation: all three quaternions still need w = 1 to mean "no rotation".
    double poseTimeOffset;
    HmdQuaternion_t qWorldFromDriverRotation;
    double vecWorldFromDriverTranslation[3];
    HmdQuaternion_t qDriverFromHeadRotation;
    double vecDriverFromHeadTranslation[3];
    double vecPosition[3];
    double vecVelocity[3];
    double vecAcceleration[3];
    HmdQuaternion_t qRotation;
    double vecAngularVelocity[3];
    double vecAngularAcceleration[3];
    // The 4-byte result sits at offset 272 and the four flags fill 276 to 279, so the struct ends
    // at 280, a multiple of 8, with no tail padding.
    ETrackingResult result;
    bool poseIsValid;
    bool willDriftInYaw;
    bool shouldApplyHeadModel;
    bool deviceIsConnected;
};

// The host reads this struct by offset. A quaternion takes 32 bytes and a vector 24, which gives 8
// + 32 + 24 = 64 for the second rotation and 64 + 32 + 24 = 120 for the position. Reordering or
// resizing a member fails here at compile time instead of producing wrong poses.
static_assert(sizeof(DriverPose_t) == 280);
static_assert(offsetof(DriverPose_t, qWorldFromDriverRotation) == 8);
static_assert(offsetof(DriverPose_t, qDriverFromHeadRotation) == 64);
static_assert(offsetof(DriverPose_t, vecPosition) == 120);
static_assert(offsetof(DriverPose_t, vecVelocity) == 144);
static_assert(offsetof(DriverPose_t, qRotation) == 192);
static_assert(offsetof(DriverPose_t, vecAngularVelocity) == 224);
static_assert(offsetof(DriverPose_t, result) == 272);
static_assert(offsetof(DriverPose_t, poseIsValid) == 276);
static_assert(offsetof(DriverPose_t, deviceIsConnected) == 279);

// ---- Property batches ---------------------------------------------------------------------------

struct PropertyWrite_t {
    ETrackedDeviceProperty prop;
    EPropertyWriteType writeType;
    ETrackedPropertyError eSetError;
    // Three 4-byte fields come first, so 4 bytes of padding put this pointer at offset 16 rather
    // than 12.
    void* pvBuffer;
    uint32_t unBufferSize;
    PropertyTypeTag_t unTag;
    // Output field: the runtime stores the result for this entry here, and SetProperty returns it.
    ETrackedPropertyError eError;
};

struct PropertyRead_t {
    ETrackedDeviceProperty prop;
    void* pvBuffer;
    uint32_t unBufferSize;
    PropertyTypeTag_t unTag;
    uint32_t unRequiredBufferSize;
    ETrackedPropertyError eError;
};

// These sizes assume 8-byte pointers. The write entry ends at 36 and is padded to 40, while the
// read entry fills its 32 bytes exactly. With 4-byte pointers both structs would be smaller, so a
// 32-bit build fails here.
static_assert(sizeof(PropertyWrite_t) == 40);
static_assert(offsetof(PropertyWrite_t, pvBuffer) == 16);
static_assert(offsetof(PropertyWrite_t, unBufferSize) == 24);
static_assert(offsetof(PropertyWrite_t, unTag) == 28);
static_assert(offsetof(PropertyWrite_t, eError) == 32);
static_assert(sizeof(PropertyRead_t) == 32);
static_assert(offsetof(PropertyRead_t, eError) == 28);

// ---- Interfaces ---------------------------------------------------------------------------------
// Slot order is the ABI: every method is declared, in the SDK's order, and no interface has a
// virtual destructor or overloaded virtual methods.

class IVRDriverContext {
public:
    // The result is untyped, and the version string alone decides which class it points to. The
    // caller must cast it to the class that belongs to that string.
    virtual void* GetGenericInterface(const char* pchInterfaceVersion,
                                      EVRInitError* peError = nullptr) = 0;  // slot 0
    virtual DriverHandle_t GetDriverHandle() = 0;                            // slot 1
};

class ITrackedDeviceServerDriver {
public:
    // The index received here is what the driver later passes as unWhichDevice with its poses and
    // to TrackedDeviceToPropertyContainer, so it has to be kept for as long as the device is
    // active.
    virtual EVRInitError Activate(uint32_t unObjectId) = 0;                  // slot 0
    virtual void Deactivate() = 0;                                           // slot 1
    virtual void EnterStandby() = 0;                                         // slot 2
    virtual void* GetComponent(const char* pchComponentNameAndVersion) = 0;  // slot 3
    // The answer goes into the caller's buffer and must fit in unResponseBufferSize bytes,
    // including the terminating zero.
    virtual void DebugRequest(const char* pchRequest, char* pchResponseBuffer,
                              uint32_t unResponseBufferSize) = 0;  // slot 4
#if defined(_WIN32) && !defined(_MSC_VER)
    // MinGW: declared the way MSVC callers (SteamVR) call it; support/pose_slot.h says why.
    virtual DriverPose_t* GetPose(DriverPose_t* pResult) = 0;  // slot 5
#else
    // A 280-byte result is returned through a hidden pointer argument. The Windows compilers place
    // that argument differently relative to the object pointer, which is why the other branch
    // spells it out as a parameter.
    virtual DriverPose_t GetPose() = 0;  // slot 5
#endif
};

class IServerTrackedDeviceProvider {
public:
    virtual EVRInitError Init(IVRDriverContext* pDriverContext) = 0;  // slot 0
    virtual void Cleanup() = 0;                                       // slot 1
    // The returned array has no length, so it must end in a null pointer and stay alive after the
    // call. k_InterfaceVersions meets both conditions because it is static.
    virtual const char* const* GetInterfaceVersions() = 0;            // slot 2
    virtual void RunFrame() = 0;                                      // slot 3
    virtual bool ShouldBlockStandbyMode() = 0;                        // slot 4
    virtual void EnterStandby() = 0;                                  // slot 5
    virtual void LeaveStandby() = 0;                                  // slot 6
};

class IVRServerDriverHost {
public:
    // The host keeps pDriver and calls back through it later, so the object must outlive this call
    // and remain at the same address.
    virtual bool TrackedDeviceAdded(const char* pchDeviceSerialNumber,
                                    ETrackedDeviceClass eDeviceClass,
                                    ITrackedDeviceServerDriver* pDriver) = 0;  // slot 0
    // unPoseStructSize is sizeof(DriverPose_t), 280, and tells the host which pose layout the
    // driver was built with.
    virtual void TrackedDevicePoseUpdated(uint32_t unWhichDevice, const DriverPose_t& newPose,
                                          uint32_t unPoseStructSize) = 0;  // slot 1
    virtual void VsyncEvent(double vsyncTimeOffsetSeconds) = 0;            // slot 2
    virtual void VendorSpecificEvent(uint32_t unWhichDevice, EVREventType eventType,
                                     const VREvent_Data_t& eventData,
                                     double eventTimeOffset) = 0;             // slot 3
    virtual bool IsExiting() = 0;                                             // slot 4
    // uncbVREvent is sizeof(VREvent_t), so it is 60 on Linux and 64 elsewhere; pass the sizeof
    // expression, not a number.
    virtual bool PollNextEvent(VREvent_t* pEvent, uint32_t uncbVREvent) = 0;  // slot 5
    virtual void GetRawTrackedDevicePoses(float fPredictedSecondsFromNow,
                                          TrackedDevicePose_t* pTrackedDevicePoseArray,
                                          uint32_t unTrackedDevicePoseArrayCount) = 0;  // slot 6
    virtual void RequestRestart(const char* pchLocalizedReason, const char* pchExecutableToStart,
                                const char* pchArguments,
                                const char* pchWorkingDirectory) = 0;  // slot 7
    virtual uint32_t GetFrameTimings(Compositor_FrameTiming* pTiming,
                                     uint32_t nFrames) = 0;  // slot 8
    virtual void SetDisplayEyeToHead(uint32_t unWhichDevice, const HmdMatrix34_t& eyeToHeadLeft,
                                     const HmdMatrix34_t& eyeToHeadRight) = 0;  // slot 9
    virtual void SetDisplayProjectionRaw(uint32_t unWhichDevice, const HmdRect2_t& eyeLeft,
                                         const HmdRect2_t& eyeRight) = 0;  // slot 10
    virtual void SetRecommendedRenderTargetSize(uint32_t unWhichDevice, uint32_t nWidth,
                                                uint32_t nHeight) = 0;  // slot 11
};

class IVRProperties {
public:
    virtual ETrackedPropertyError ReadPropertyBatch(PropertyContainerHandle_t ulContainerHandle,
                                                    PropertyRead_t* pBatch,
                                                    uint32_t unBatchEntryCount) = 0;  // slot 0
    virtual ETrackedPropertyError WritePropertyBatch(PropertyContainerHandle_t ulContainerHandle,
                                                     PropertyWrite_t* pBatch,
                                                     uint32_t unBatchEntryCount) = 0;  // slot 1
    virtual const char* GetPropErrorNameFromEnum(ETrackedPropertyError error) = 0;     // slot 2
    // Properties and input components are addressed by container, not by device index, so this
    // conversion has to come before any property write or component creation.
    virtual PropertyContainerHandle_t TrackedDeviceToPropertyContainer(
        TrackedDeviceIndex_t nDevice) = 0;  // slot 3
};

class IVRDriverLog {
public:
    virtual void Log(const char* pchLogMessage) = 0;  // slot 0
};

class IVRDriverInput {
public:
    // The trailing numbers in this class are slot numbers. Each Create method stores a handle
    // through pHandle, and the matching Update method takes that handle rather than the name.
    virtual EVRInputError CreateBooleanComponent(PropertyContainerHandle_t ulContainer,
                                                 const char* pchName,
                                                 VRInputComponentHandle_t* pHandle) = 0;  // 0
    virtual EVRInputError UpdateBooleanComponent(VRInputComponentHandle_t ulComponent,
                                                 bool bNewValue, double fTimeOffset) = 0;  // 1
    virtual EVRInputError CreateScalarComponent(PropertyContainerHandle_t ulContainer,
                                                const char* pchName,
                                                VRInputComponentHandle_t* pHandle,
                                                EVRScalarType eType,
                                                EVRScalarUnits eUnits) = 0;  // 2
    virtual EVRInputError UpdateScalarComponent(VRInputComponentHandle_t ulComponent,
                                                float fNewValue, double fTimeOffset) = 0;  // 3
    virtual EVRInputError CreateHapticComponent(PropertyContainerHandle_t ulContainer,
                                                const char* pchName,
                                                VRInputComponentHandle_t* pHandle) = 0;  // 4
    virtual EVRInputError CreateSkeletonComponent(PropertyContainerHandle_t ulContainer,
                                                  const char* pchName, const char* pchSkeletonPath,
                                                  const char* pchBasePosePath,
                                                  EVRSkeletalTrackingLevel eSkeletalTrackingLevel,
                                                  const VRBoneTransform_t* pGripLimitTransforms,
                                                  uint32_t unGripLimitTransformCount,
                                                  VRInputComponentHandle_t* pHandle) = 0;  // 5
    virtual EVRInputError UpdateSkeletonComponent(VRInputComponentHandle_t ulComponent,
                                                  EVRSkeletalMotionRange eMotionRange,
                                                  const VRBoneTransform_t* pTransforms,
                                                  uint32_t unTransformCount) = 0;  // 6
};

// Fetched by the driver context but never called by this driver: declared without methods so that
// nothing can call through a guessed slot.
class IVRSettings {
protected:
    // Being protected, the destructor keeps callers from deleting a host-owned object through this
    // pointer; being non-virtual, it adds no slot. The next two classes do the same.
    ~IVRSettings() = default;
};
class IVRDriverManager {
protected:
    ~IVRDriverManager() = default;
};
class IVRResources {
protected:
    ~IVRResources() = default;
};

// ---- Header-only helpers ------------------------------------------------------------------------

inline IVRDriverContext*& VRDriverContext() {
    // A static inside an inline function is one object shared by every source file of the binary.
    // The function returns it by reference so that the init and cleanup helpers can assign to it.
    static IVRDriverContext* context = nullptr;
    return context;
}

// A plain, non-virtual wrapper around IVRProperties, as the SDK's helper object is.
class CVRPropertyHelpers {
public:
    // This constructor has to stay constexpr: COpenVRDriverContext holds a helper as a member, and
    // its own constexpr constructor depends on it.
    constexpr CVRPropertyHelpers() = default;
    explicit CVRPropertyHelpers(IVRProperties* properties) : properties_(properties) {}

    // Sends one PropertyWrite_t and returns the error the runtime wrote back into it. Both error
    // fields start as success so that a runtime that writes nothing back is not misread.
    ETrackedPropertyError SetProperty(PropertyContainerHandle_t container,
                                      ETrackedDeviceProperty prop, void* value, uint32_t size,
                                      PropertyTypeTag_t tag) {
        if (properties_ == nullptr) {
            return TrackedProp_InvalidOperation;  // the runtime gave no properties interface
        }
        // The struct starts uninitialised, so all seven fields must be set before the call. A
        // field added to PropertyWrite_t needs an assignment here too.
        PropertyWrite_t batch;
        batch.eSetError = TrackedProp_Success;
        batch.writeType = PropertyWrite_Set;
        batch.prop = prop;
        // The buffer is only lent for the duration of the call. The typed setters below pass the
        // address of their own parameter, which is gone once they return.
        batch.pvBuffer = value;
        batch.unBufferSize = size;
        batch.unTag = tag;
        batch.eError = TrackedProp_Success;  // overwritten by a well-behaved runtime
        // The outcome is taken from the entry's eError, not from the return value of the batch
        // call.
        properties_->WritePropertyBatch(container, &batch, 1);
        return batch.eError;
    }

    ETrackedPropertyError SetStringProperty(PropertyContainerHandle_t container,
                                            ETrackedDeviceProperty prop, const char* value) {
        // Null has to be turned away before the length scan below, which would otherwise read
        // through it.
        if (value == nullptr) {
            return TrackedProp_InvalidOperation;
        }
        uint32_t size = 0;
        while (value[size] != '\0') {
            ++size;
        }
        // The size sent includes the terminating zero: "abc" is counted as 3 and sent as 4 bytes,
        // and an empty string is sent as 1 byte. The cast is needed because pvBuffer is a
        // non-const pointer shared by all write types.
        return SetProperty(container, prop, const_cast<char*>(value), size + 1,
                           k_unStringPropertyTag);
    }

    ETrackedPropertyError SetInt32Property(PropertyContainerHandle_t container,
                                           ETrackedDeviceProperty prop, int32_t value) {
        return SetProperty(container, prop, &value, sizeof(value), k_unInt32PropertyTag);
    }

    ETrackedPropertyError SetBoolProperty(PropertyContainerHandle_t container,
                                          ETrackedDeviceProperty prop, bool value) {
        // The size comes from the C++ type and the tag names the same type to the runtime, so the
        // two must be changed together; here it is one byte, against four for the int32 and float
        // setters.
        return SetProperty(container, prop, &value, sizeof(value), k_unBoolPropertyTag);
    }

    ETrackedPropertyError SetFloatProperty(PropertyContainerHandle_t container,
                                           ETrackedDeviceProperty prop, float value) {
        return SetProperty(container, prop, &value, sizeof(value), k_unFloatPropertyTag);
    }

    PropertyContainerHandle_t TrackedDeviceToPropertyContainer(TrackedDeviceIndex_t device) {
        // Without a properties interface the caller gets the invalid container, and a following
        // SetProperty on the same helper returns TrackedProp_InvalidOperation, so such a sequence
        // needs no null check of its own.
        if (properties_ == nullptr) {
            return k_ulInvalidPropertyContainer;
        }
        return properties_->TrackedDeviceToPropertyContainer(device);
    }

private:
    IVRProperties* properties_ = nullptr;
};

// The module-wide cache of host interfaces. Every pointer starts null (constant initialisation);
// a fetch that yields null is not remembered and is retried on the next call.
class COpenVRDriverContext {
public:
    constexpr COpenVRDriverContext() = default;

    IVRServerDriverHost* VRServerDriverHost() {
        return Fetch(server_driver_host_, IVRServerDriverHost_Version);
    }
    IVRSettings* VRSettings() { return Fetch(settings_, IVRSettings_Version); }
    IVRProperties* VRPropertiesRaw() {
        // Unlike the other accessors, this one keeps two members in step: whenever the raw pointer
        // is fetched, the helper is rebuilt around it. Fetching properties_ elsewhere would leave
        // the helper holding null.
        if (properties_ == nullptr) {
            Fetch(properties_, IVRProperties_Version);
            // Assigning in place keeps the helper's address, so a pointer obtained earlier from
            // VRProperties() sees the new interface.
            property_helpers_ = CVRPropertyHelpers(properties_);
        }
        return properties_;
    }
    CVRPropertyHelpers* VRProperties() {
        // Called for its side effect of filling the helper. The address returned is never null, so
        // a missing interface shows up only in the results of the helper's methods.
        VRPropertiesRaw();
        return &property_helpers_;
    }
    IVRDriverLog* VRDriverLog() { return Fetch(driver_log_, IVRDriverLog_Version); }
    IVRDriverManager* VRDriverManager() { return Fetch(driver_manager_, IVRDriverManager_Version); }
    IVRResources* VRResources() { return Fetch(resources_, IVRResources_Version); }
    // InitServer does not request this interface. It is fetched on first use, so it can still be
    // null after a successful initialisation, and callers have to check it.
    IVRDriverInput* VRDriverInput() { return Fetch(driver_input_, IVRDriverInput_Version); }

    // Only forgets the pointers; the objects belong to the host and are not released. The helper
    // must be reset together with properties_, or it would go on calling the old interface.
    void Clear() {
        server_driver_host_ = nullptr;
        settings_ = nullptr;
        properties_ = nullptr;
        property_helpers_ = CVRPropertyHelpers();
        driver_log_ = nullptr;
        driver_manager_ = nullptr;
        resources_ = nullptr;
        driver_input_ = nullptr;
    }

    // Fetches the six interfaces a server driver needs, in the SDK's order, stopping at the first
    // one missing. A missing properties interface goes unnoticed, because VRProperties() is the
    // address of the helper object and never null.
    EVRInitError InitServer() {
        // Fetch skips pointers that are already set, so without this a second initialisation would
        // keep interfaces obtained from the previous driver context.
        Clear();
        // The || chain does the fetching as well as the test. If VRSettings() yields null, for
        // example, the host pointer is already cached and the log, manager and resources are not
        // requested at this point. Pointers fetched before a failure stay cached until the next
        // Clear.
        if (VRServerDriverHost() == nullptr || VRSettings() == nullptr ||
            VRProperties() == nullptr || VRDriverLog() == nullptr || VRDriverManager() == nullptr ||
            VRResources() == nullptr) {
            return VRInitError_Init_InterfaceNotFound;
        }
        return VRInitError_None;
    }

private:
    template <typename T>
    T* Fetch(T*& cached, const char* version) {
        // With no driver context the cached value is returned unchanged, so accessors called
        // before initialisation or after cleanup yield null instead of crashing here.
        if (cached == nullptr && VRDriverContext() != nullptr) {
            EVRInitError error = VRInitError_None;
            // The cast from void* checks nothing, so T and version must be a matching pair at
            // every call. Failure is recognised by the null pointer alone; the error code is not
            // read.
            cached = static_cast<T*>(VRDriverContext()->GetGenericInterface(version, &error));
        }
        return cached;
    }

    IVRServerDriverHost* server_driver_host_ = nullptr;
    IVRSettings* settings_ = nullptr;
    IVRProperties* properties_ = nullptr;
    CVRPropertyHelpers property_helpers_;
    IVRDriverLog* driver_log_ = nullptr;
    IVRDriverManager* driver_manager_ = nullptr;
    IVRResources* resources_ = nullptr;
    IVRDriverInput* driver_input_ = nullptr;
};

inline COpenVRDriverContext& OpenVRInternal_ModuleServerDriverContext() {
    // Constant initialisation means the cache is usable even from constructors of other static
    // objects, whatever order they run in.
    static COpenVRDriverContext context;
    return context;
}

// This and the following free functions are the entry points for driver code. They go through the
// cache on each call, so calling them anew after a re-initialisation gives current pointers, while
// a pointer stored by the caller would be stale.
inline IVRServerDriverHost* VRServerDriverHost() {
    return OpenVRInternal_ModuleServerDriverContext().VRServerDriverHost();
}
inline IVRSettings* VRSettings() {
    return OpenVRInternal_ModuleServerDriverContext().VRSettings();
}
inline CVRPropertyHelpers* VRProperties() {
    return OpenVRInternal_ModuleServerDriverContext().VRProperties();
}
inline IVRProperties* VRPropertiesRaw() {
    return OpenVRInternal_ModuleServerDriverContext().VRPropertiesRaw();
}
inline IVRDriverLog* VRDriverLog() {
    return OpenVRInternal_ModuleServerDriverContext().VRDriverLog();
}
inline IVRDriverManager* VRDriverManager() {
    return OpenVRInternal_ModuleServerDriverContext().VRDriverManager();
}
inline IVRResources* VRResources() {
    return OpenVRInternal_ModuleServerDriverContext().VRResources();
}
inline IVRDriverInput* VRDriverInput() {
    return OpenVRInternal_ModuleServerDriverContext().VRDriverInput();
}

inline EVRInitError InitServerDriverContext(IVRDriverContext* context) {
    // Must come before InitServer, because Fetch reads the context from here. If context is null
    // nothing can be fetched, and the result is VRInitError_Init_InterfaceNotFound.
    VRDriverContext() = context;
    return OpenVRInternal_ModuleServerDriverContext().InitServer();
}

inline void CleanupDriverContext() {
    // Both steps are needed: with the context left set, the next accessor would fetch the
    // interfaces again, and with the cache left filled, the old pointers would still be handed
    // out.
    VRDriverContext() = nullptr;
    OpenVRInternal_ModuleServerDriverContext().Clear();
}

}  // namespace vr

// Meant as the first statement of IServerTrackedDeviceProvider::Init: makes the enclosing function
// return the error when a required host interface is missing.
#define VR_INIT_SERVER_DRIVER_CONTEXT(pContext)                          \
    {                                                                    \
        vr::EVRInitError eError = vr::InitServerDriverContext(pContext); \
        if (eError != vr::VRInitError_None)                              \
            return eError;                                               \
    }

// Counterpart of the init macro, for the provider's Cleanup; interface pointers must not be used
// afterwards. The expansion already ends in a semicolon, so put braces around it when it is the
// body of an if that has an else.
#define VR_CLEANUP_SERVER_DRIVER_CONTEXT() vr::CleanupDriverContext();
