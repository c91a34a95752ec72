// A host that keeps no records and only counts what the driver reports: for looking at the driver's
// frame path alone (allocation counts, benchmarks), where the recording host's own allocations and
// locking would be in the way. Single-threaded: only the thread that runs frames may report.
#pragma once

#include <cstdint>
#include <cstring>

#include <openvr_driver.h>

namespace sim {

// One object implements all five interfaces, so every real interface handed to the driver is this
// same object seen through a different base class. The counters are plain integers without lock or
// atomic, which is why a second reporting thread would be a data race.
class CountingHost final : public vr::IVRDriverContext,
                           public vr::IVRServerDriverHost,
                           public vr::IVRProperties,
                           public vr::IVRDriverLog,
                           public vr::IVRDriverInput {
public:
    // The class only ever increments these three counters. To measure a run of frames, compare the
    // values before and after it, or set them to zero first.
    uint64_t poses = 0;
    uint64_t booleans = 0;
    uint64_t scalars = 0;
    // Holds the latest report whichever device sent it, because the device index is dropped. Until
    // the first report it is value-initialised.
    vr::DriverPose_t lastPose{};
    vr::ITrackedDeviceServerDriver* device = nullptr;  // the last device added

    // IVRDriverContext
    void* GetGenericInterface(const char* version, vr::EVRInitError* error) override {
        // Success is written first so that the branches below can simply return; only the
        // fall-through at the end overwrites it.
        if (error != nullptr) {
            *error = vr::VRInitError_None;
        }
        if (Is(version, vr::IVRServerDriverHost_Version)) {
            // The cast matters because the result travels as void*. Each base has its own address
            // inside the object, and the driver turns the pointer straight back into the interface
            // type it asked for.
            return static_cast<vr::IVRServerDriverHost*>(this);
        }
        if (Is(version, vr::IVRProperties_Version)) {
            return static_cast<vr::IVRProperties*>(this);
        }
        if (Is(version, vr::IVRDriverLog_Version)) {
            return static_cast<vr::IVRDriverLog*>(this);
        }
        if (Is(version, vr::IVRDriverInput_Version)) {
            return static_cast<vr::IVRDriverInput*>(this);
        }
        // A non-null answer lets a driver that insists on these interfaces start up. The pointer
        // leads to an object without virtual functions, so calling a method through it would be
        // undefined behaviour.
        if (Is(version, vr::IVRSettings_Version) || Is(version, vr::IVRDriverManager_Version) ||
            Is(version, vr::IVRResources_Version)) {
            return &opaque_;  // fetched, never called
        }
        // A null version also ends up here, since Is answers false for it.
        if (error != nullptr) {
            *error = vr::VRInitError_Init_InterfaceNotFound;
        }
        return nullptr;
    }
    vr::DriverHandle_t GetDriverHandle() override { return 1; }

    // IVRServerDriverHost
    bool TrackedDeviceAdded(const char*, vr::ETrackedDeviceClass,
                            vr::ITrackedDeviceServerDriver* driver) override {
        // Only the pointer is kept. The host does not activate the device, so the code that runs
        // the frames has to do that, and a second device replaces the first.
        device = driver;
        return true;
    }
    void TrackedDevicePoseUpdated(uint32_t, const vr::DriverPose_t& pose, uint32_t) override {
        ++poses;
        // Copied by value, because the driver's pose need not outlive this call.
        lastPose = pose;
    }
    void VsyncEvent(double) override {}
    void VendorSpecificEvent(uint32_t, vr::EVREventType, const vr::VREvent_Data_t&,
                             double) override {}
    bool IsExiting() override { return false; }
    bool PollNextEvent(vr::VREvent_t*, uint32_t) override { return false; }
    void GetRawTrackedDevicePoses(float, vr::TrackedDevicePose_t*, uint32_t) override {}
    void RequestRestart(const char*, const char*, const char*, const char*) override {}
    uint32_t GetFrameTimings(vr::Compositor_FrameTiming*, uint32_t) override { return 0; }
    void SetDisplayEyeToHead(uint32_t, const vr::HmdMatrix34_t&,
                             const vr::HmdMatrix34_t&) override {}
    void SetDisplayProjectionRaw(uint32_t, const vr::HmdRect2_t&, const vr::HmdRect2_t&) override {}
    void SetRecommendedRenderTargetSize(uint32_t, uint32_t, uint32_t) override {}

    // IVRProperties
    vr::ETrackedPropertyError ReadPropertyBatch(vr::PropertyContainerHandle_t,
                                                vr::PropertyRead_t* batch,
                                                uint32_t count) override {
        // The null test sits in the loop condition, so a null batch is skipped. Failure is
        // reported per entry, while the return value speaks for the batch as a whole.
        for (uint32_t i = 0; batch != nullptr && i < count; ++i) {
            batch[i].eError = vr::TrackedProp_UnknownProperty;
        }
        return vr::TrackedProp_Success;
    }
    vr::ETrackedPropertyError WritePropertyBatch(vr::PropertyContainerHandle_t,
                                                 vr::PropertyWrite_t* batch,
                                                 uint32_t count) override {
        // Writes are accepted but not stored, so reading the same property afterwards still
        // reports it as unknown.
        for (uint32_t i = 0; batch != nullptr && i < count; ++i) {
            batch[i].eError = vr::TrackedProp_Success;
        }
        return vr::TrackedProp_Success;
    }
    const char* GetPropErrorNameFromEnum(vr::ETrackedPropertyError) override {
        return "TrackedProp_Success";
    }
    vr::PropertyContainerHandle_t TrackedDeviceToPropertyContainer(uint32_t device) override {
        // The ull suffix makes this a 64-bit sum: device 0 gives 0x100000000 and device 3 gives
        // 0x100000003, so no device gets the invalid container 0.
        return 0x100000000ull + device;
    }

    // IVRDriverLog
    void Log(const char*) override {}

    // IVRDriverInput
    vr::EVRInputError CreateBooleanComponent(vr::PropertyContainerHandle_t, const char*,
                                             vr::VRInputComponentHandle_t* handle) override {
        return Create(handle);
    }
    vr::EVRInputError UpdateBooleanComponent(vr::VRInputComponentHandle_t, bool, double) override {
        // The handle is not checked, so an update counts even if no component was created for it.
        ++booleans;
        return vr::VRInputError_None;
    }
    vr::EVRInputError CreateScalarComponent(vr::PropertyContainerHandle_t, const char*,
                                            vr::VRInputComponentHandle_t* handle, vr::EVRScalarType,
                                            vr::EVRScalarUnits) override {
        return Create(handle);
    }
    vr::EVRInputError UpdateScalarComponent(vr::VRInputComponentHandle_t, float, double) override {
        ++scalars;
        return vr::VRInputError_None;
    }
    vr::EVRInputError CreateHapticComponent(vr::PropertyContainerHandle_t, const char*,
                                            vr::VRInputComponentHandle_t*) override {
        return vr::VRInputError_InvalidParam;
    }
    vr::EVRInputError CreateSkeletonComponent(vr::PropertyContainerHandle_t, const char*,
                                              const char*, const char*,
                                              vr::EVRSkeletalTrackingLevel,
                                              const vr::VRBoneTransform_t*, uint32_t,
                                              vr::VRInputComponentHandle_t*) override {
        return vr::VRInputError_InvalidParam;
    }
    vr::EVRInputError UpdateSkeletonComponent(vr::VRInputComponentHandle_t,
                                              vr::EVRSkeletalMotionRange,
                                              const vr::VRBoneTransform_t*, uint32_t) override {
        return vr::VRInputError_InvalidHandle;
    }

private:
    struct Opaque {
        char unused = 0;
    };

    // Compares the text and not the addresses, since the driver library has its own copy of each
    // version string. The whole string must match, version suffix included.
    static bool Is(const char* version, const char* wanted) {
        return version != nullptr && std::strcmp(version, wanted) == 0;
    }
    // Booleans and scalars draw from the same sequence, so a handle is unique across both kinds:
    // the first three components get 1, 2 and 3. A null handle pointer uses up no number.
    vr::EVRInputError Create(vr::VRInputComponentHandle_t* handle) {
        if (handle != nullptr) {
            *handle = nextHandle_++;
        }
        return vr::VRInputError_None;
    }

    // Starts at 1 because 0 is OpenVR's invalid component handle.
    uint64_t nextHandle_ = 1;
    Opaque opaque_;
};

}  // namespace sim
