// Our stand-in client library pinned to Valve's: for each state of the runtime's installation and
// of the simulated server, the real relay runs once on each library (from the staged driver folder
// and from its copy with Valve's library) and must print the same lines, end the same way and
// write the same pose. Valve's library loads our client core from the runtime folder the registry
// names; ours follows the same lookup, with the same errors, and then serves the runtime itself.
// Standard error is read with standard output: Valve's Linux library reports an unreadable
// registry there (its Windows one does not), and so does ours.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/shared_memory.h"
#include "relay/relay_lines.h"
#include "shared/pose_block.h"
#include "shared/product_names.h"
#include "sim/runtime/runtime_state.h"
#include "sim/vrclient/client_runtime.h"
#include "tests/support/child_process.h"
#include "tests/support/relay_client.h"

namespace relay_text = trovalin::relay_text;

namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

const std::string kServer = TROVALIN_FAKE_VRSERVER;

// How far the installation goes.
enum class Installation {
    NoRegistry,     // the file VR_PATHREG_OVERRIDE names does not exist
    MissingFolder,  // the registry names a folder that does not exist
    NoCoreFolder,   // the runtime folder has no bin/linux64 (bin on Windows)
    NoCore,         // that folder has no client core
    Complete,       // our client core in its place
};

// What the simulated server offers.
enum class Server {
    Down,         // no runtime published
    NoSystem,     // up, without IVRSystem_022
    Controllers,  // up, a headset and controllers in each role, and a process named vrserver
};

struct RuntimeCase {
    const char* name;
    Installation installation;
    Server server;
    // The relay's report after its first two lines; "<registry>" stands for the registry's path.
    Lines report;
};

void PrintTo(const RuntimeCase& runtimeCase, std::ostream* out) {
    *out << runtimeCase.name;
}

// What a relay did: its lines, its exit code (none while it still retries), the pose in the block.
struct Outcome {
    Lines lines;
    std::optional<int> exitCode;
    std::vector<uint8_t> pose;

    bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& outcome, std::ostream* out) {
    for (const std::string& line : outcome.lines) {
        *out << "\n  " << line;
    }
    *out << "\n  exit: " << (outcome.exitCode ? std::to_string(*outcome.exitCode) : "none");
    *out << "\n  pose x: ";
    if (outcome.pose.size() >= 16) {
        float x;
        std::memcpy(&x, outcome.pose.data() + 12, sizeof(x));
        *out << x;
    }
}

vr::TrackedDevicePose_t DevicePose(uint32_t index) {
    vr::TrackedDevicePose_t pose = sim::PoseAt(0.1f * static_cast<float>(index), 1.0f, -0.5f);
    pose.vVelocity.v[0] = static_cast<float>(index);
    return pose;
}

std::vector<uint8_t> Bytes(const vr::TrackedDevicePose_t& pose) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&pose);
    return std::vector<uint8_t>(bytes, bytes + sizeof(pose));
}

class PoseBlock {
public:
    PoseBlock() {
        mapping_ = memory_.Create(trovalin::kPoseBlockName, trovalin::kPoseBlockSize);
        block_ = static_cast<trovalin::SharedPoseBlock*>(
            memory_.Map(mapping_, trovalin::kPoseBlockSize));
        if (block_ != nullptr) {
            trovalin::ClearPoseBlock(*block_);
        }
    }
    ~PoseBlock() {
        memory_.Unmap(block_, trovalin::kPoseBlockSize);
        memory_.Close(mapping_, trovalin::kPoseBlockName);
    }
    bool IsValid() const { return block_ != nullptr; }

    std::vector<uint8_t> Read() {
        vr::TrackedDevicePose_t pose;
        trovalin::AcquirePoseLock(*block_, [] { std::this_thread::yield(); });
        std::memcpy(&pose, &block_->pose, sizeof(pose));
        trovalin::ReleasePoseLock(*block_);
        return Bytes(pose);
    }

    bool WaitFor(const std::vector<uint8_t>& expected, std::chrono::milliseconds timeout) {
        return test_support::Eventually([&] { return Read() == expected; }, timeout);
    }

private:
    platform::SharedMemoryApi& memory_ = platform::SystemSharedMemory();
    platform::MappingHandle mapping_;
    trovalin::SharedPoseBlock* block_ = nullptr;
};

// The installation of a case, in a folder of its own, named through VR_PATHREG_OVERRIDE for as
// long as it lives.
class InstallationFolder {
public:
    explicit InstallationFolder(Installation installation)
        : root_(test_support::TemporaryFolderName("trovalin-parity")) {
        const fs::path runtime = root_ / "runtime";
        registry_ = (root_ / "openvrpaths.vrpath").string();
        fs::create_directories(root_);
        switch (installation) {
            case Installation::NoRegistry:
                break;
            case Installation::MissingFolder:
                Write(runtime);
                break;
            case Installation::NoCoreFolder:
                fs::create_directories(runtime);
                Write(runtime);
                break;
            case Installation::NoCore:
                fs::create_directories(runtime / sim::kClientCoreFolder);
                Write(runtime);
                break;
            case Installation::Complete:
                fs::create_directories(runtime / sim::kClientCoreFolder);
                fs::copy_file(TROVALIN_CLIENT_CORE,
                              runtime / sim::kClientCoreFolder / sim::kClientCoreFileName);
                Write(runtime);
                break;
        }
        platform::SetEnvironmentValue(sim::kPathRegistryVariable, registry_.c_str());
    }
    ~InstallationFolder() {
        platform::SetEnvironmentValue(sim::kPathRegistryVariable, nullptr);
        std::error_code error;
        fs::remove_all(root_, error);
    }
    const std::string& Registry() const { return registry_; }

private:
    void Write(const fs::path& runtime) {
        std::ofstream(registry_, std::ios::binary) << sim::PathRegistryText(runtime.string());
    }

    fs::path root_;
    std::string registry_;
};

std::unique_ptr<ChildProcess> StartIdleServer() {
    auto server = test_support::StartNamed(kServer, trovalin::kServerProcessName, {"idle"});
    std::string line;
    if (!server || !server->ReadLine(line, 10s) || line != "ready") {
        return nullptr;
    }
    return server;
}

// The relay from `client`'s folder, in the state `runtimeCase` describes.
Outcome RunRelay(const RuntimeCase& runtimeCase, const test_support::RelayClient& client) {
    Outcome outcome;
    PoseBlock block;
    EXPECT_TRUE(block.IsValid());
    InstallationFolder installation(runtimeCase.installation);
    std::unique_ptr<sim::RuntimeState> runtime;
    std::unique_ptr<ChildProcess> server;
    if (runtimeCase.server == Server::Down) {
        sim::RemoveStaleRuntime();  // none, not one that a killed run left behind
    } else {
        runtime = std::make_unique<sim::RuntimeState>();
        runtime->SetSystemInterface(runtimeCase.server == Server::NoSystem
                                        ? sim::SystemInterfaceMode::Missing
                                        : sim::SystemInterfaceMode::Offered);
        if (runtimeCase.server == Server::Controllers) {
            // Sorted by rank: 3 before 1, so 1 is the last right hand and the one relayed.
            runtime->SetDevice(0, vr::TrackedDeviceClass_HMD, vr::TrackedControllerRole_Invalid,
                               DevicePose(0));
            runtime->SetDevice(1, vr::TrackedDeviceClass_Controller,
                               vr::TrackedControllerRole_RightHand, DevicePose(1), 2);
            runtime->SetDevice(2, vr::TrackedDeviceClass_Controller,
                               vr::TrackedControllerRole_LeftHand, DevicePose(2), 0);
            runtime->SetDevice(3, vr::TrackedDeviceClass_Controller,
                               vr::TrackedControllerRole_RightHand, DevicePose(3), 1);
            runtime->SetDevice(4, vr::TrackedDeviceClass_Controller,
                               vr::TrackedControllerRole_Treadmill, DevicePose(4), 3);
            runtime->SetDevice(5, vr::TrackedDeviceClass_Controller,
                               vr::TrackedControllerRole_Stylus, DevicePose(5), 4);
            runtime->SetDevice(6, vr::TrackedDeviceClass_Controller,
                               vr::TrackedControllerRole_OptOut, DevicePose(6), 5);
            server = StartIdleServer();
            EXPECT_NE(server, nullptr);
        }
        runtime->SetServerUp(true);
    }

    test_support::StartOptions options;
    options.mergeErrors = true;
    auto relay = ChildProcess::Start(client.Relay(), {}, options);
    if (relay == nullptr) {
        ADD_FAILURE() << "cannot start " << client.Relay();
        return outcome;
    }
    // Up to the first failed attempt, or to the connection and the first pose.
    std::string line;
    while (relay->ReadLine(line, 10s)) {
        std::size_t at = line.find(installation.Registry());
        if (at != std::string::npos) {
            line.replace(at, installation.Registry().size(), "<registry>");
        }
        outcome.lines.push_back(line);
        if (line.rfind(relay_text::kInitFailed, 0) == 0 || line == relay_text::kInitialized) {
            break;
        }
    }
    const bool connected =
        !outcome.lines.empty() && outcome.lines.back() == relay_text::kInitialized;
    if (connected && server != nullptr) {
        block.WaitFor(Bytes(DevicePose(1)), 10s);
        server->CloseInput();
        server->Wait(10s);
        outcome.exitCode = relay->Wait(10s);
        while (relay->ReadLine(line, 1s)) {
            outcome.lines.push_back(line);
        }
    } else {
        outcome.exitCode = relay->Wait(0ms);
    }
    outcome.pose = block.Read();
    return outcome;
}

Lines Expected(const RuntimeCase& runtimeCase) {
    Lines lines{relay_text::kRunning, relay_text::kSharedMemoryOpened};
    lines.insert(lines.end(), runtimeCase.report.begin(), runtimeCase.report.end());
    return lines;
}

class ClientLibraryParity : public ::testing::TestWithParam<RuntimeCase> {};

TEST_P(ClientLibraryParity, TheRelayRunsAlikeOnOurLibraryAndOnValves) {
    const RuntimeCase& runtimeCase = GetParam();
    const Outcome ours = RunRelay(runtimeCase, test_support::OurRelayClient());
    const Outcome valves = RunRelay(runtimeCase, test_support::ValveRelayClient());
    EXPECT_EQ(ours, valves);
    EXPECT_EQ(ours.lines, Expected(runtimeCase));
    if (runtimeCase.installation == Installation::Complete &&
        runtimeCase.server == Server::Controllers) {
        EXPECT_EQ(ours.exitCode, 0);
        EXPECT_EQ(ours.pose, Bytes(DevicePose(1)));
    } else {
        EXPECT_EQ(ours.exitCode, std::nullopt) << "it goes on trying";
    }
}

const std::string kNotFound =
    std::string(relay_text::kInitFailed) + "Installation path could not be located (110)";

// clang-format off
INSTANTIATE_TEST_SUITE_P(States, ClientLibraryParity, ::testing::Values(
    RuntimeCase{"NoRegistryFile", Installation::NoRegistry, Server::Controllers,
        sim::kPrintsRegistryLoadError
            ? Lines{"Unable to read VR Path Registry from <registry>", kNotFound}
            : Lines{kNotFound}},
    RuntimeCase{"RegistryNamesAMissingFolder", Installation::MissingFolder, Server::Controllers,
        {std::string(relay_text::kInitFailed) + "Installation Not Found (100)"}},
    RuntimeCase{"NoClientCoreFolder", Installation::NoCoreFolder, Server::Controllers,
        {std::string(relay_text::kInitFailed) + "Installation Corrupt (101)"}},
    RuntimeCase{"NoClientCore", Installation::NoCore, Server::Controllers,
        {std::string(relay_text::kInitFailed) + "vrclient Shared Lib Not Found (102)"}},
    RuntimeCase{"NoSimulatedServer", Installation::Complete, Server::Down,
        {std::string(relay_text::kInitFailed) + "Not starting vrserver for background app (121)"}},
    RuntimeCase{"ServerWithoutTheSystemInterface", Installation::Complete, Server::NoSystem,
        {std::string(relay_text::kInitFailed) + "Interface Not Found (105)"}},
    RuntimeCase{"ControllersInEveryRole", Installation::Complete, Server::Controllers,
        {relay_text::kInitialized, relay_text::kServerExited}}),
    [](const ::testing::TestParamInfo<RuntimeCase>& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace
