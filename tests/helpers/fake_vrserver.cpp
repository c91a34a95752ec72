// A process named "vrserver" ("vrserver.exe" on Windows), as the relay looks for it. Three modes:
//
//   vrserver [--name NAME] idle
//       prints "ready" and lives until its standard input ends.
//   vrserver [--name NAME] host DRIVER_FOLDER [--chdir DIR]
//       plays the SteamVR server: publishes a simulated runtime (server up, a headset at index 0,
//       a right-hand controller at 1 that moves every frame, a left-hand controller at 2 and the
//       driver's own device at 3 in the stylus role), loads the driver folder, initialises the
//       provider, activates the device as index 3 and runs frames every 11 ms. Prints "activated".
//       With --chdir, changes its working directory to DIR between loading and activating (a
//       relative DRIVER_FOLDER is then no longer valid from where the process stands).
//       Commands on standard input, one per line:
//         deactivate  stops the frames, deactivates the device, prints "deactivated"
//         pose        prints the last pose the driver published:
//                     "pose <valid> <x> <y> <z> <qw> <qx> <qy> <qz>", or "pose none"
//       At the end of input it deactivates (if not done yet), cleans up and ends with code 0.
//   vrserver [--name NAME] cycle DRIVER_FOLDER COUNT
//       a server that loads and unloads the driver again and again in one process: COUNT times,
//       loads the driver folder, initialises the provider, activates the device, runs frames,
//       deactivates it, cleans up and unloads the library. Prints "cycled 1" after the first
//       round and "cycled COUNT" after the last, and each time goes on at the next line of
//       standard input (or its end), so that the process can be looked at meanwhile. Then ends with
//       code 0; 3 when a round fails.
//
// --name NAME renames the process (its /proc comm) after start. Only on Linux: on Windows a
// process is named after its file, so a copy of the program under that name stands in.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "sim/host/driver_host.h"
#include "sim/runtime/runtime_state.h"
#include "tests/helpers/process_arguments.h"
#include "tests/helpers/process_name.h"

namespace {

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

using sim::PoseAt;

// The right-hand controller: 1.25 m high, 0.5 m ahead, sliding along x by 1 mm a frame.
vr::TrackedDevicePose_t RightHandPose(uint64_t frame) {
    vr::TrackedDevicePose_t pose = PoseAt(0.001f * static_cast<float>(frame % 1000), 1.25f, -0.5f);
    pose.vVelocity.v[0] = 0.09f;
    return pose;
}

int Idle() {
    Say("ready");
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}

// Arguments are UTF-8 (on Windows the programs' code page), which std::filesystem does not assume
// of a narrow string there.
std::filesystem::path FromUtf8(const char* text) {
    return std::filesystem::path(std::u8string(text, text + std::strlen(text)));
}

int Host(const char* folder, const char* changeTo) {
    sim::RuntimeState runtime;
    if (!runtime.IsPublished()) {
        std::fprintf(stderr, "vrserver: cannot publish the simulated runtime\n");
        return 3;
    }
    runtime.SetDevice(0, vr::TrackedDeviceClass_HMD, vr::TrackedControllerRole_Invalid,
                      PoseAt(0.0f, 1.6f, 0.0f));
    runtime.SetDevice(1, vr::TrackedDeviceClass_Controller, vr::TrackedControllerRole_RightHand,
                      RightHandPose(0));
    runtime.SetDevice(2, vr::TrackedDeviceClass_Controller, vr::TrackedControllerRole_LeftHand,
                      PoseAt(-0.2f, 1.0f, -0.3f));
    runtime.SetServerUp(true);

    std::string error;
    std::unique_ptr<sim::DriverModule> module = sim::DriverModule::Load(FromUtf8(folder), error);
    if (!module || module->Provider() == nullptr) {
        std::fprintf(stderr, "vrserver: %s\n", error.c_str());
        return 3;
    }
    vr::IServerTrackedDeviceProvider* provider = module->Provider();
    sim::DriverHost host;
    if (provider->Init(host.Context()) != vr::VRInitError_None || host.Devices().size() != 1) {
        std::fprintf(stderr, "vrserver: the driver did not initialise\n");
        return 3;
    }
    vr::ITrackedDeviceServerDriver* device = host.Devices()[0].driver;
    if (changeTo != nullptr) {
        std::error_code failed;
        std::filesystem::current_path(FromUtf8(changeTo), failed);
        if (failed) {
            std::fprintf(stderr, "vrserver: cannot change to %s\n", changeTo);
            return 3;
        }
    }
    const uint32_t deviceIndex = 3;
    runtime.SetDevice(deviceIndex, vr::TrackedDeviceClass_Controller,
                      vr::TrackedControllerRole_Stylus, PoseAt(0.0f, 0.0f, 0.0f));
    device->Activate(deviceIndex);
    Say("activated");

    std::atomic<bool> running{true};
    std::thread frames([&] {
        for (uint64_t frame = 1; running.load(); ++frame) {
            host.SetFrame(frame);
            runtime.SetPose(1, RightHandPose(frame));
            provider->RunFrame();
            std::this_thread::sleep_for(std::chrono::milliseconds(11));
        }
    });
    auto stopFrames = [&] {
        running.store(false);
        if (frames.joinable()) {
            frames.join();
        }
    };

    bool active = true;
    std::string command;
    while (std::getline(std::cin, command)) {
        if (command == "deactivate" && active) {
            stopFrames();
            device->Deactivate();
            active = false;
            Say("deactivated");
        } else if (command == "pose") {
            auto poses = host.Calls(sim::CallKind::PoseUpdated);
            if (poses.empty()) {
                Say("pose none");
            } else {
                const vr::DriverPose_t& pose = poses.back().pose;
                char text[256];
                std::snprintf(text, sizeof(text), "pose %d %.6f %.6f %.6f %.6f %.6f %.6f %.6f",
                              pose.poseIsValid ? 1 : 0, pose.vecPosition[0], pose.vecPosition[1],
                              pose.vecPosition[2], pose.qRotation.w, pose.qRotation.x,
                              pose.qRotation.y, pose.qRotation.z);
                Say(text);
            }
        }
    }
    stopFrames();
    if (active) {
        device->Deactivate();
    }
    provider->Cleanup();
    module->Unload();
    return 0;
}

// One round of `Cycle`: false when the driver does not load or initialise.
bool LoadRunAndUnload(const char* folder) {
    std::string error;
    std::unique_ptr<sim::DriverModule> module = sim::DriverModule::Load(FromUtf8(folder), error);
    if (!module || module->Provider() == nullptr) {
        std::fprintf(stderr, "vrserver: %s\n", error.c_str());
        return false;
    }
    vr::IServerTrackedDeviceProvider* provider = module->Provider();
    sim::DriverHost host;
    if (provider->Init(host.Context()) != vr::VRInitError_None || host.Devices().size() != 1) {
        std::fprintf(stderr, "vrserver: the driver did not initialise\n");
        return false;
    }
    vr::ITrackedDeviceServerDriver* device = host.Devices()[0].driver;
    device->Activate(3);
    for (uint64_t frame = 1; frame <= 5; ++frame) {
        host.SetFrame(frame);
        provider->RunFrame();
        std::this_thread::sleep_for(std::chrono::milliseconds(11));
    }
    device->Deactivate();
    provider->Cleanup();
    module->Unload();
    return true;
}

int Cycle(const char* folder, int count) {
    std::string line;
    for (int round = 1; round <= count; ++round) {
        if (!LoadRunAndUnload(folder)) {
            return 3;
        }
        if (round == 1 || round == count) {
            Say("cycled " + std::to_string(round));
            std::getline(std::cin, line);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args = Utf8Arguments(argc, argv);
    const auto count = args.size();
    std::size_t next = 1;
    if (next + 1 < count && args[next] == "--name") {
        if (!RenameThisProcess(args[next + 1].c_str())) {
            std::fprintf(stderr, "vrserver: cannot rename the process\n");
            return 2;
        }
        next += 2;
    }
    if (next < count && args[next] == "idle") {
        return Idle();
    }
    if (next + 1 < count && args[next] == "host") {
        const char* changeTo = nullptr;
        if (next + 3 < count && args[next + 2] == "--chdir") {
            changeTo = args[next + 3].c_str();
        }
        return Host(args[next + 1].c_str(), changeTo);
    }
    if (next + 2 < count && args[next] == "cycle") {
        return Cycle(args[next + 1].c_str(), std::atoi(args[next + 2].c_str()));
    }
    std::fprintf(stderr,
                 "usage: vrserver [--name NAME] idle | host DRIVER_FOLDER [--chdir DIR] | "
                 "cycle DRIVER_FOLDER COUNT\n");
    return 2;
}
