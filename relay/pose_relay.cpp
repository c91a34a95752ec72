#include "relay/pose_relay.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/shared_memory.h"
#include "relay/relay_lines.h"
#include "shared/product_names.h"

namespace trovalin {

const vr::TrackedDevicePose_t kDefaultRelayPose = {
    {}, {}, {}, vr::TrackingResult_Running_OK, true, true,
};

namespace {

// Every message is one line on standard output, flushed at once: whoever watches the relay sees
// each line as it happens.
void Say(const char* line) {
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void Say(const char* prefix, const char* text) {
    std::fputs(prefix, stdout);
    std::fputs(text != nullptr ? text : "", stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void BackOff() {
    platform::Sleep(kPoseLockBackOffMilliseconds);
}

// Reports the attach failure and waits for one character (or the end of input) so that a person
// who started the relay by hand can read why it stops.
int AttachFailure() {
    Say(relay_text::kSharedMemoryFailed);
    std::getchar();
    return 1;
}

}  // namespace

void ChooseRelayPose(vr::IVRSystem& system, RelayStorage& storage) {
    system.GetDeviceToAbsoluteTrackingPose(vr::TrackingUniverseStanding, 0.0f, storage.poses,
                                           kRelayDeviceCount);
    const uint32_t reported = system.GetSortedTrackedDeviceIndicesOfClass(
        vr::TrackedDeviceClass_Controller, storage.controllers, kRelayDeviceCount,
        vr::k_unTrackedDeviceIndex_Hmd);
    // The runtime fills at most the list's 64 entries, whatever count it reports.
    const uint32_t count = std::min(reported, kRelayDeviceCount);
    std::memcpy(&storage.outgoing, &kDefaultRelayPose, sizeof(storage.outgoing));
    for (uint32_t i = 0; i < count; ++i) {
        const vr::TrackedDeviceIndex_t index = storage.controllers[i];
        // No early exit: the last right-hand controller in the list wins. An index outside the
        // pose array has no pose to copy.
        if (system.GetControllerRoleForTrackedDeviceIndex(index) ==
                vr::TrackedControllerRole_RightHand &&
            index < kRelayDeviceCount) {
            std::memcpy(&storage.outgoing, &storage.poses[index], sizeof(storage.outgoing));
        }
    }
}

void RelayPass(vr::IVRSystem& system, SharedPoseBlock& block, RelayStorage& storage,
               const platform::WaitableProcess* server) {
    ChooseRelayPose(system, storage);
    WritePose(block, storage.outgoing, [server] {
        BackOff();
        return server == nullptr || !platform::HasExited(*server);
    });
}

vr::IVRSystem* ConnectToRuntime() {
    for (;;) {
        vr::EVRInitError error = vr::VRInitError_None;
        vr::IVRSystem* system = vr::VR_Init(&error, vr::VRApplication_Background);
        if (error == vr::VRInitError_None && system != nullptr) {
            return system;
        }
        if (error == vr::VRInitError_None) {
            // Accepted, yet no interface: no use to the relay, so a failed attempt like any other.
            error = vr::VRInitError_Init_InterfaceNotFound;
        }
        Say(relay_text::kInitFailed, vr::VR_GetVRInitErrorAsEnglishDescription(error));
        vr::VR_Shutdown();
        platform::Sleep(kConnectRetryMilliseconds);
    }
}

platform::WaitableProcess FindServerProcess() {
    uint32_t id = 0;
    if (!platform::FindProcessId(trovalin::kServerProcessName, id) || id == 0) {
        Say(relay_text::kServerNotFound);
        return {};
    }
    platform::WaitableProcess server = platform::OpenProcessForWaiting(id);
    if (!server.valid) {
        Say(relay_text::kServerHandleFailed);
    }
    return server;
}

int RunPoseRelay() {
    Say(relay_text::kRunning);

    platform::SharedMemoryApi& memory = platform::SystemSharedMemory();
    platform::MappingHandle mapping = memory.Open(kPoseBlockName, kPoseBlockSize);
    if (!mapping.valid) {
        Say(relay_text::kOpenMappingFailed);
        return AttachFailure();
    }
    void* view = memory.Map(mapping, kPoseBlockSize);
    if (view == nullptr) {
        Say(relay_text::kMapViewFailed);
        memory.Close(mapping, kPoseBlockName);
        return AttachFailure();
    }
    auto& block = *static_cast<SharedPoseBlock*>(view);
    Say(relay_text::kSharedMemoryOpened);

    vr::IVRSystem* system = ConnectToRuntime();
    Say(relay_text::kInitialized);

    platform::WaitableProcess server = FindServerProcess();
    if (!server.valid) {
        Say(relay_text::kSteamVrNotFound);
        memory.Unmap(view, kPoseBlockSize);
        memory.Close(mapping, kPoseBlockName);
        vr::VR_Shutdown();
        return 2;
    }

    static RelayStorage storage;
    while (!platform::HasExited(server)) {
        RelayPass(*system, block, storage, &server);
    }

    Say(relay_text::kServerExited);
    platform::CloseProcess(server);
    memory.Unmap(view, kPoseBlockSize);
    memory.Close(mapping, kPoseBlockName);
    vr::VR_Shutdown();
    return 0;
}

}  // namespace trovalin
