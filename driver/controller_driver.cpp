#include "driver/controller_driver.h"

#include <cstring>
#include <system_error>

#include "ble/api/ble_api.h"
#include "driver/driver_constants.h"
#include "driver/driver_log.h"
#include "driver/driver_state.h"
#include "driver/pose_conversion.h"
#include "driver/pose_relay_launcher.h"
#include "driver/session/ble_session.h"
#include "shared/product_names.h"

namespace {

// Creates, maps and clears the pose block. On failure the device runs without one.
void CreatePoseBlock() {
    platform::SharedMemoryApi& memory = trovalin::SharedMemory();
    poseMapping = memory.Create(trovalin::kPoseBlockName, trovalin::kPoseBlockSize);
    if (!poseMapping.valid) {
        trovalin::DriverLog(trovalin::log_text::kFileMappingFailed);
    }
    void* view = memory.Map(poseMapping, trovalin::kPoseBlockSize);
    if (view == nullptr) {
        trovalin::DriverLog(trovalin::log_text::kMapViewFailed);
        memory.Close(poseMapping, trovalin::kPoseBlockName);
        poseBlock = nullptr;
        return;
    }
    auto* block = static_cast<trovalin::SharedPoseBlock*>(view);
    trovalin::ClearPoseBlock(*block);
    poseBlock = block;
}

// Reports one button's pulse step: the boolean component, then the scalar one where the button has
// one. No input interface (a host without it) still runs the step, so events are taken as usual.
void ReportPulse(vr::IVRDriverInput* input, trovalin::PulseReport report,
                 vr::VRInputComponentHandle_t click, const vr::VRInputComponentHandle_t* value) {
    if (report == trovalin::PulseReport::None || input == nullptr) {
        return;
    }
    const bool pressed = report == trovalin::PulseReport::Press;
    input->UpdateBooleanComponent(click, pressed, 0.0);
    if (value != nullptr) {
        input->UpdateScalarComponent(*value, pressed ? 1.0f : 0.0f, 0.0);
    }
}

// Ends the BLE thread once bleRunning is false: its sleep between passes is cut short and the
// backend's waits are interrupted first, so that a thread blocked in one (a connection the platform
// never completes) ends its pass at once.
void JoinBleThread(std::thread& thread) {
    if (!thread.joinable()) {
        return;
    }
    trovalin::WakeBleSession();
    try {
        trovalin::ble::SystemBluetoothLE().Interrupt();
    } catch (...) {
        // A backend that cannot be reached has no wait to end.
    }
    thread.join();
}

void ReleasePoseBlock() {
    if (poseBlock == nullptr) {
        return;
    }
    platform::SharedMemoryApi& memory = trovalin::SharedMemory();
    trovalin::SharedPoseBlock* block = poseBlock;
    poseBlock = nullptr;
    memory.Unmap(block, trovalin::kPoseBlockSize);
    memory.Close(poseMapping, trovalin::kPoseBlockName);
}

}  // namespace

ControllerDriver::~ControllerDriver() {
    StopBleThread();
}

void ControllerDriver::StopBleThread() {
    if (bleThread.joinable()) {
        bleRunning.store(false);
        JoinBleThread(bleThread);
    }
}

vr::EVRInitError ControllerDriver::Activate(uint32_t unObjectId) {
    // An exception half-way answers success all the same: the device is then in SteamVR's list
    // with what was set up before it (the log names the failure), where an error would make
    // SteamVR drop the device and with it the pose and the buttons that do work.
    return trovalin::Guarded("Activate", vr::VRInitError_None, [&] {
        // The BLE thread. A thread still running from an earlier activation is kept: a second one
        // would share the session with it.
        if (!bleThread.joinable()) {
            try {
                bleThread = std::thread(BleSession);
            } catch (const std::system_error&) {
                trovalin::DriverLog(trovalin::log_text::kBleThreadFailed);
            }
        }

        // The shared pose block, created before the relay that opens it.
        CreatePoseBlock();

        // The pose relay.
        StartPoseRelay(trovalin::kRelayExecutableName);

        // Identity and properties.
        objectId = unObjectId;
        vr::CVRPropertyHelpers* properties = vr::VRProperties();
        vr::PropertyContainerHandle_t container =
            properties->TrackedDeviceToPropertyContainer(objectId);
        properties->SetStringProperty(container, vr::Prop_InputProfilePath_String,
                                      trovalin::kInputProfilePath);
        properties->SetStringProperty(container, vr::Prop_ControllerType_String,
                                      trovalin::kControllerType);
        properties->SetInt32Property(container, vr::Prop_ControllerRoleHint_Int32,
                                     vr::TrackedControllerRole_Stylus);
        properties->SetInt32Property(container, vr::Prop_ControllerHandSelectionPriority_Int32,
                                     trovalin::kHandSelectionPriority);

        // The four input components.
        if (vr::IVRDriverInput* input = vr::VRDriverInput()) {
            input->CreateScalarComponent(container, trovalin::kFireValuePath, &fireValue,
                                         vr::VRScalarType_Absolute,
                                         vr::VRScalarUnits_NormalizedOneSided);
            input->CreateBooleanComponent(container, trovalin::kFireClickPath, &fireClick);
            input->CreateBooleanComponent(container, trovalin::kEjectMagClickPath, &ejectMagClick);
            input->CreateBooleanComponent(container, trovalin::kLoadMagClickPath, &loadMagClick);
        }
        return vr::VRInitError_None;
    });
}

void ControllerDriver::Deactivate() {
    trovalin::Guarded("Deactivate", [&] {
        objectId = vr::k_unTrackedDeviceIndexInvalid;
        bleRunning.store(false);
        JoinBleThread(bleThread);
        ReleasePoseBlock();
        StopPoseRelay();
    });
}

void ControllerDriver::EnterStandby() {}

void* ControllerDriver::GetComponent(const char* pchComponentNameAndVersion) {
    if (pchComponentNameAndVersion != nullptr &&
        std::strcmp(pchComponentNameAndVersion, vr::IVRDriverInput_Version) == 0) {
        return this;
    }
    return nullptr;
}

void ControllerDriver::DebugRequest(const char*, char* pchResponseBuffer,
                                    uint32_t unResponseBufferSize) {
    if (pchResponseBuffer != nullptr && unResponseBufferSize >= 1) {
        pchResponseBuffer[0] = '\0';
    }
}

void ControllerDriver::UpdateFrame() {
    vr::IVRDriverInput* input = vr::VRDriverInput();
    ReportPulse(input, trovalin::StepPulse(firePulse, fireEvent), fireClick, &fireValue);
    ReportPulse(input, trovalin::StepPulse(ejectMagPulse, ejectMagEvent), ejectMagClick, nullptr);
    ReportPulse(input, trovalin::StepPulse(loadMagPulse, loadMagEvent), loadMagClick, nullptr);
    PublishPose();
}

void ControllerDriver::PublishPose() {
    trovalin::SharedPoseBlock* block = poseBlock;
    if (block == nullptr) {
        return;
    }
    // The server's frame thread never waits on the relay: when the relay holds the lock past a
    // short spin, this frame publishes nothing and SteamVR carries on from lastPose.
    vr::TrackedDevicePose_t copy;
    if (!trovalin::TryReadPose(*block, copy)) {
        return;
    }
    lastPose = ConvertPose(copy);
    if (vr::IVRServerDriverHost* host = vr::VRServerDriverHost()) {
        host->TrackedDevicePoseUpdated(objectId, lastPose, sizeof(vr::DriverPose_t));
    }
}
