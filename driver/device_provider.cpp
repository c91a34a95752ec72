/*
 * Hands SteamVR the one provider and ties the controller's life to it: Init creates and announces
 * the controller, RunFrame drives it, Cleanup deletes it. These three do their work inside
 * Guarded, so an exception is logged instead of reaching the server.
 */
#include "driver/device_provider.h"

#include <cstring>

#include "driver/controller_driver.h"
#include "driver/driver_constants.h"
#include "driver/driver_log.h"

constinit DeviceProvider deviceProvider;

void* CreateDriverInterface(const char* interfaceName, int* returnCode) noexcept {
    if (interfaceName != nullptr &&
        std::strcmp(interfaceName, vr::IServerTrackedDeviceProvider_Version) == 0) {
        return static_cast<vr::IServerTrackedDeviceProvider*>(&deviceProvider);
    }
    if (returnCode != nullptr) {
        *returnCode = vr::VRInitError_Init_InterfaceNotFound;
    }
    return nullptr;
}

vr::EVRInitError DeviceProvider::Init(vr::IVRDriverContext* pDriverContext) {
    return trovalin::Guarded("Init", vr::VRInitError_Driver_Failed, [&] {
        // Must come first, since logging and VRServerDriverHost go through this context. On
        // failure the macro returns its error from the lambda, and Guarded passes it on to the
        // server.
        VR_INIT_SERVER_DRIVER_CONTEXT(pDriverContext);
        trovalin::DriverLog(trovalin::log_text::kInitializingController);
        controller = new ControllerDriver();
        vr::VRServerDriverHost()->TrackedDeviceAdded(
            trovalin::kSerialNumber, vr::TrackedDeviceClass_Controller,
            static_cast<vr::ITrackedDeviceServerDriver*>(controller));
        return vr::VRInitError_None;
    });
}

void DeviceProvider::Cleanup() {
    trovalin::Guarded("Cleanup", [&] {
        // The destructor stops and joins a BLE thread that the server never deactivated.
        delete controller;
        // With null here, a later RunFrame does nothing and a second Cleanup deletes nothing.
        controller = nullptr;
    });
}

const char* const* DeviceProvider::GetInterfaceVersions() {
    return vr::k_InterfaceVersions;
}

void DeviceProvider::RunFrame() {
    trovalin::Guarded("RunFrame", [&] {
        if (controller != nullptr) {
            controller->UpdateFrame();
        }
    });
}

bool DeviceProvider::ShouldBlockStandbyMode() {
    return false;
}

void DeviceProvider::EnterStandby() {}

void DeviceProvider::LeaveStandby() {}
