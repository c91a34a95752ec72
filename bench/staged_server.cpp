/*
 * Builds the bench chain in a fixed order: process name, simulated runtime, driver module,
 * provider, device, and last this process's own view of the pose block. The constructor stops at
 * the first step that fails and leaves a message in error_, so callers check Error() before using
 * the rest. The destructor undoes only the steps that were reached, going by block_, active_,
 * provider_ and module_. StartRelaying then polls the block until the right hand's pose shows up
 * in it.
 */
#include "bench/staged_server.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "bench/bench_support.h"
#include "platform/child_processes.h"
#include "platform/process.h"

namespace bench {

StagedServer::StagedServer(const std::string& driverFolder) {
    prctl(PR_SET_NAME, "vrserver", 0, 0, 0);
    if (!runtime_.IsPublished()) {
        error_ = "cannot publish the simulated runtime";
        return;
    }
    runtime_.SetDevice(0, vr::TrackedDeviceClass_HMD, vr::TrackedControllerRole_Invalid,
                       sim::PoseAt(0.0f, 1.6f, 0.0f));
    // The height 1.25 is the mark StartRelaying waits for; no other device may share it, and a
    // change here must be made there too.
    runtime_.SetDevice(kRightHand, vr::TrackedDeviceClass_Controller,
                       vr::TrackedControllerRole_RightHand, sim::PoseAt(0.3f, 1.25f, -0.5f));
    runtime_.SetDevice(2, vr::TrackedDeviceClass_Controller, vr::TrackedControllerRole_LeftHand,
                       sim::PoseAt(-0.2f, 1.0f, -0.3f));
    runtime_.SetDevice(kDevice, vr::TrackedDeviceClass_Controller, vr::TrackedControllerRole_Stylus,
                       sim::PoseAt(0.0f));

    module_ =
        sim::DriverModule::Load(driverFolder.empty() ? TROVALIN_STAGE_DIR : driverFolder, error_);
    // The order of the test matters: Provider() is called only on a module that loaded.
    if (!module_ || (provider_ = module_->Provider()) == nullptr) {
        error_ = "cannot load the driver: " + error_;
        return;
    }
    if (provider_->Init(&host_) != vr::VRInitError_None || host_.device == nullptr) {
        error_ = "the driver did not initialise";
        return;
    }
    host_.device->Activate(kDevice);
    // Set only after Activate, so the destructor never deactivates a device that a failed Init
    // left unset.
    active_ = true;

    platform::SharedMemoryApi& memory = platform::SystemSharedMemory();
    mapping_ = memory.Open(trovalin::kPoseBlockName, trovalin::kPoseBlockSize);
    block_ =
        static_cast<trovalin::SharedPoseBlock*>(memory.Map(mapping_, trovalin::kPoseBlockSize));
    if (block_ == nullptr) {
        error_ = "cannot map the driver's pose block";
    }
}

StagedServer::~StagedServer() {
    if (block_ != nullptr) {
        platform::SystemSharedMemory().Unmap(block_, trovalin::kPoseBlockSize);
        platform::SystemSharedMemory().Close(mapping_, trovalin::kPoseBlockName);
    }
    if (active_) {
        host_.device->Deactivate();
    }
    // Cleanup also runs when Init failed, and comes before Unload because the provider's code
    // lives in the module.
    if (provider_ != nullptr) {
        provider_->Cleanup();
    }
    if (module_) {
        module_->Unload();
    }
}

bool StagedServer::StartRelaying(std::chrono::milliseconds timeout) {
    runtime_.SetServerUp(true);
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        vr::TrackedDevicePose_t pose{};
        // A failed read just means another try 5 ms later. Row 1, column 3 is the height: the
        // headset has 1.6 and the left hand 1.0, and a float holds 1.25 exactly, so == is enough.
        if (trovalin::TryReadPose(*block_, pose) &&
            pose.mDeviceToAbsoluteTracking.m[1][3] == 1.25f) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

pid_t StagedServer::RelayId() const {
    // The relay is this process's child; one that has ended but is not reaped yet does not count.
    const uint32_t self = static_cast<uint32_t>(getpid());
    pid_t found = 0;
    platform::ForEachProcess([&](const platform::ProcessEntry& entry) {
        // The child's state is looked up last, only for a child with the right name.
        if (entry.parentId != self || std::strcmp(entry.name, "pose_relay") != 0 ||
            platform::PeekChildProcess(entry.id).state != platform::ChildState::Running) {
            return true;
        }
        found = static_cast<pid_t>(entry.id);
        return false;
    });
    return found;
}

}  // namespace bench
