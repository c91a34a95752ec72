// The control for the MSVC-ABI host: a driver whose device declares GetPose as Valve's header
// does, returning DriverPose_t by value, built with MinGW g++. MinGW passes the result buffer
// before `this`, MSVC after it, so an MSVC-built server calling it gets no pose back: the host must
// report it. Everything else this driver does is what the host expects, so that GetPose is the one
// thing it catches.
#include <cstring>

#include <openvr_driver.h>
#include "tests/msvc_host/converted_pose.h"

namespace {

// The pose the host expects after its frame.
vr::DriverPose_t ExpectedPose() {
    vr::DriverPose_t pose{};
    pose.poseIsValid = true;
    pose.deviceIsConnected = true;
    pose.result = vr::TrackingResult_Running_OK;
    pose.qRotation = {host_pose::kRotation[0], host_pose::kRotation[1], host_pose::kRotation[2],
                      host_pose::kRotation[3]};
    for (int i = 0; i < 3; ++i) {
        pose.vecPosition[i] = host_pose::kPosition[i];
        pose.vecVelocity[i] = host_pose::kVelocity[i];
        pose.vecAngularVelocity[i] = host_pose::kAngularVelocity[i];
    }
    pose.qWorldFromDriverRotation.w = 1.0;
    pose.qDriverFromHeadRotation.w = 1.0;
    return pose;
}

class ByValueDevice final : public vr::ITrackedDeviceServerDriver {
public:
    vr::EVRInitError Activate(uint32_t unObjectId) override {
        objectId = unObjectId;
        return vr::VRInitError_None;
    }
    void Deactivate() override {}
    void EnterStandby() override {}
    void* GetComponent(const char*) override { return nullptr; }
    void DebugRequest(const char*, char* pchResponseBuffer,
                      uint32_t unResponseBufferSize) override {
        if (pchResponseBuffer != nullptr && unResponseBufferSize > 0) {
            pchResponseBuffer[0] = '\0';
        }
    }
    // The plain MinGW way: the hidden result pointer comes first. The object is at least as large
    // as a pose, so that a caller that passes `this` where this code expects the result pointer
    // overwrites only the object.
    vr::DriverPose_t GetPose() override { return pose; }

    uint32_t objectId = vr::k_unTrackedDeviceIndexInvalid;
    vr::DriverPose_t pose = ExpectedPose();
};

class Provider final : public vr::IServerTrackedDeviceProvider {
public:
    vr::EVRInitError Init(vr::IVRDriverContext* pDriverContext) override {
        VR_INIT_SERVER_DRIVER_CONTEXT(pDriverContext);
        vr::VRServerDriverHost()->TrackedDeviceAdded("aaa_trovalin_m9_controller",
                                                     vr::TrackedDeviceClass_Controller, &device);
        return vr::VRInitError_None;
    }
    void Cleanup() override { VR_CLEANUP_SERVER_DRIVER_CONTEXT(); }
    const char* const* GetInterfaceVersions() override { return vr::k_InterfaceVersions; }
    void RunFrame() override {
        if (device.objectId != vr::k_unTrackedDeviceIndexInvalid) {
            vr::VRServerDriverHost()->TrackedDevicePoseUpdated(device.objectId, device.pose,
                                                               sizeof(vr::DriverPose_t));
        }
    }
    bool ShouldBlockStandbyMode() override { return false; }
    void EnterStandby() override {}
    void LeaveStandby() override {}

private:
    ByValueDevice device;
};

Provider provider;

}  // namespace

extern "C" __declspec(dllexport) void* HmdDriverFactory(const char* pInterfaceName,
                                                        int* pReturnCode) {
    if (pInterfaceName != nullptr &&
        std::strcmp(pInterfaceName, vr::IServerTrackedDeviceProvider_Version) == 0) {
        return static_cast<vr::IServerTrackedDeviceProvider*>(&provider);
    }
    if (pReturnCode != nullptr) {
        *pReturnCode = vr::VRInitError_Init_InterfaceNotFound;
    }
    return nullptr;
}
