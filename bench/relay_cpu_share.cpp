// The relay program's cost as it runs: starts the staged pose_relay against a pose block and a
// simulated runtime (a headset and three controllers) made here, beside a process named vrserver,
// lets it relay for a while and reports its passes per second (pose queries the runtime counted)
// and its share of the CPU (its user and system time over the wall time).
//
// Usage: relay_cpu_share [seconds]      (default 5). Run it alone: it uses the fixed names.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "pose_block.h"
#include "runtime_state.h"
#include "shared_memory.h"

namespace {

// User plus system time of a process, in clock ticks.
long long CpuTicks(pid_t id) {
    std::ifstream file("/proc/" + std::to_string(id) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long long utime = 0;
    long long stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) {
            utime = std::atoll(field.c_str());
        } else if (i == 15) {
            stime = std::atoll(field.c_str());
        }
    }
    return utime + stime;
}

vr::TrackedDevicePose_t PoseAt(float x) {
    vr::TrackedDevicePose_t pose;
    std::memset(&pose, 0, sizeof(pose));
    pose.mDeviceToAbsoluteTracking.m[0][0] = 1.0f;
    pose.mDeviceToAbsoluteTracking.m[1][1] = 1.0f;
    pose.mDeviceToAbsoluteTracking.m[2][2] = 1.0f;
    pose.mDeviceToAbsoluteTracking.m[0][3] = x;
    pose.eTrackingResult = vr::TrackingResult_Running_OK;
    pose.bPoseIsValid = true;
    pose.bDeviceIsConnected = true;
    return pose;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

    // The server: a child of ours under the name the relay looks for.
    const pid_t server = fork();
    if (server == 0) {
        prctl(PR_SET_NAME, "vrserver", 0, 0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        for (;;) {
            pause();
        }
    }

    platform::SharedMemoryApi& memory = platform::SystemSharedMemory();
    platform::MappingHandle mapping =
        memory.Create(trovalin::kPoseBlockName, trovalin::kPoseBlockSize);
    auto* block =
        static_cast<trovalin::SharedPoseBlock*>(memory.Map(mapping, trovalin::kPoseBlockSize));
    if (block == nullptr) {
        std::fprintf(stderr, "cannot create the pose block\n");
        kill(server, SIGKILL);
        return 1;
    }
    trovalin::ClearPoseBlock(*block);

    sim::RuntimeState runtime;
    runtime.SetDevice(0, vr::TrackedDeviceClass_HMD, vr::TrackedControllerRole_Invalid, PoseAt(0));
    runtime.SetDevice(1, vr::TrackedDeviceClass_Controller, vr::TrackedControllerRole_RightHand,
                      PoseAt(1));
    runtime.SetDevice(2, vr::TrackedDeviceClass_Controller, vr::TrackedControllerRole_LeftHand,
                      PoseAt(2));
    runtime.SetDevice(3, vr::TrackedDeviceClass_Controller, vr::TrackedControllerRole_Stylus,
                      PoseAt(3));
    runtime.SetServerUp(true);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char relayPath[] = TROVALIN_STAGE_BIN_DIR "/pose_relay";
    char* arguments[] = {relayPath, nullptr};
    pid_t relay = 0;
    if (posix_spawn(&relay, relayPath, &actions, nullptr, arguments, environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", relayPath);
        kill(server, SIGKILL);
        return 1;
    }
    posix_spawn_file_actions_destroy(&actions);

    // Measure once it relays.
    while (runtime.PoseQueries() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    const auto start = std::chrono::steady_clock::now();
    const uint64_t queriesBefore = runtime.PoseQueries();
    const long long ticksBefore = CpuTicks(relay);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const uint64_t queriesAfter = runtime.PoseQueries();
    const long long ticksAfter = CpuTicks(relay);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    kill(relay, SIGKILL);
    waitpid(relay, nullptr, 0);
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    memory.Unmap(block, trovalin::kPoseBlockSize);
    memory.Close(mapping, trovalin::kPoseBlockName);

    const double passes = static_cast<double>(queriesAfter - queriesBefore) / wall;
    const double cpu =
        static_cast<double>(ticksAfter - ticksBefore) / static_cast<double>(ticksPerSecond) / wall;
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    std::printf("relay passes per second: %.0f\n", passes);
    std::printf(
        "relay CPU: %.0f%% of one core, %.0f%% of this %ld-core machine (%.1f s measured)\n",
        cpu * 100.0, cpu * 100.0 / static_cast<double>(cores), cores, wall);
    return 0;
}
