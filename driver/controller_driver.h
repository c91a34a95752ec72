// The pistol as SteamVR sees it: one controller device. Activation brings the BLE thread, the
// shared pose block and the pose relay up, and declares the device's properties and inputs;
// deactivation takes them down again.
#pragma once

#include <cstdint>
#include <thread>

#include <openvr_driver.h>
#include "driver/button_pulse.h"
#include "openvr/support/pose_slot.h"

class ControllerDriver final : public trovalin::TrackedDeviceServerDriverBase<ControllerDriver> {
public:
    ControllerDriver() = default;
    ControllerDriver(const ControllerDriver&) = delete;
    ControllerDriver& operator=(const ControllerDriver&) = delete;
    // Stops and joins a BLE thread that no Deactivate has joined.
    ~ControllerDriver();

    vr::EVRInitError Activate(uint32_t unObjectId) override;
    void Deactivate() override;
    void EnterStandby() override;
    void* GetComponent(const char* pchComponentNameAndVersion) override;
    void DebugRequest(const char* pchRequest, char* pchResponseBuffer,
                      uint32_t unResponseBufferSize) override;
    // What slot 5 (GetPose) returns: a copy of the last published pose.
    vr::DriverPose_t CurrentPose() const { return lastPose; }

    // The per-frame work, called by the provider's RunFrame.
    void UpdateFrame();

    uint32_t ObjectId() const { return objectId; }

private:
    void StopBleThread();
    // Reads the block, converts its pose into lastPose and publishes it.
    void PublishPose();

    // The device's fields keep the names the driver is documented with, without the trailing
    // underscore of other private members.
    // NOLINTBEGIN(readability-identifier-naming)
    uint32_t objectId = 0;
    vr::VRInputComponentHandle_t fireClick = 0;
    vr::VRInputComponentHandle_t fireValue = 0;
    vr::VRInputComponentHandle_t ejectMagClick = 0;
    vr::VRInputComponentHandle_t loadMagClick = 0;
    std::thread bleThread;
    ButtonPulse firePulse{};
    ButtonPulse ejectMagPulse{};
    ButtonPulse loadMagPulse{};
    vr::DriverPose_t lastPose{};
    // NOLINTEND(readability-identifier-naming)
};
