// The whole chain in processes of its own: a process named vrserver hosts the real driver library
// and publishes a moving right-hand controller in the simulated runtime; the driver starts the
// real relay from its folder, the relay fills the pose block, deactivation ends the relay.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/shared_memory.h"
#include "relay/relay_lines.h"
#include "shared/pose_block.h"
#include "shared/product_names.h"
#include "tests/support/child_process.h"
#include "tests/support/relay_client.h"

namespace relay_text = trovalin::relay_text;

namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;
using Lines = std::vector<std::string>;

// The staged relay, on our client library or (valve_client.*) on Valve's.
const std::string kRelay = test_support::CurrentRelayClient().Relay();
const std::string kServer = TROVALIN_FAKE_VRSERVER;

class BlockView {
public:
    explicit BlockView(bool create) {
        mapping_ = create ? memory_.Create(trovalin::kPoseBlockName, trovalin::kPoseBlockSize)
                          : memory_.Open(trovalin::kPoseBlockName, trovalin::kPoseBlockSize);
        block_ = static_cast<trovalin::SharedPoseBlock*>(
            memory_.Map(mapping_, trovalin::kPoseBlockSize));
        if (create && block_ != nullptr) {
            trovalin::ClearPoseBlock(*block_);
        }
    }
    ~BlockView() {
        memory_.Unmap(block_, trovalin::kPoseBlockSize);
        memory_.Close(mapping_, trovalin::kPoseBlockName);
    }
    bool IsValid() const { return block_ != nullptr; }

    // Takes the lock; left held, it is as a reader that dies in the middle of its copy leaves it.
    void HoldLock() {
        trovalin::AcquirePoseLock(*block_, [] { std::this_thread::yield(); });
    }

    vr::TrackedDevicePose_t Read() {
        vr::TrackedDevicePose_t pose;
        HoldLock();
        std::memcpy(&pose, &block_->pose, sizeof(pose));
        trovalin::ReleasePoseLock(*block_);
        return pose;
    }

    // Waits until the block holds the host's right-hand controller (1.25 m high, 0.5 m ahead) at
    // an x other than `notAtX`; returns that x, or a negative value on time-out.
    float WaitForController(float notAtX, std::chrono::milliseconds timeout) {
        float x = -1.0f;
        test_support::Eventually(
            [&] {
                const vr::TrackedDevicePose_t pose = Read();
                const auto& m = pose.mDeviceToAbsoluteTracking.m;
                if (pose.bPoseIsValid && pose.bDeviceIsConnected &&
                    pose.eTrackingResult == vr::TrackingResult_Running_OK && m[1][3] == 1.25f &&
                    m[2][3] == -0.5f && m[0][0] == 1.0f && m[0][3] != notAtX) {
                    x = m[0][3];
                    return true;
                }
                return false;
            },
            timeout);
        return x;
    }

private:
    platform::SharedMemoryApi& memory_ = platform::SystemSharedMemory();
    platform::MappingHandle mapping_;
    trovalin::SharedPoseBlock* block_ = nullptr;
};

TEST(RelayEndToEnd, TheDriversRelayFollowsTheControllerAndEndsWithTheDeviceOrTheServer) {
    auto server =
        ChildProcess::Start(kServer, {"host", test_support::CurrentRelayClient().stageDir});
    ASSERT_NE(server, nullptr);
    std::string line;
    ASSERT_TRUE(server->ReadLine(line, 30s));
    ASSERT_EQ(line, "activated");

    // The relay the driver started is the server's child, from the driver's folder, without
    // arguments.
    std::vector<int> relays =
        test_support::ChildrenNamed(server->Id(), trovalin::kRelayExecutableName);
    ASSERT_EQ(relays.size(), 1u);
    const int relay = relays[0];
    EXPECT_EQ(test_support::CommandLineOf(relay), Lines{test_support::NativePath(kRelay)});
    test_support::ProcessWatch relayWatch(relay);

    {
        BlockView block(false);
        ASSERT_TRUE(block.IsValid()) << "activation created the block";
        const float first = block.WaitForController(-1.0f, 20s);
        ASSERT_GE(first, 0.0f) << "the block holds the right-hand controller";
        EXPECT_GE(block.WaitForController(first, 20s), 0.0f) << "and follows it as it moves";
    }

    ASSERT_TRUE(server->WriteLine("deactivate"));
    ASSERT_TRUE(server->ReadLine(line, 30s));
    ASSERT_EQ(line, "deactivated");
    // Windows ends a terminated process a moment after the call; Linux has also reaped it.
    EXPECT_TRUE(relayWatch.WaitForEnd(10s));
    EXPECT_TRUE(test_support::Eventually(
        [&] {
            return test_support::ChildrenNamed(server->Id(), trovalin::kRelayExecutableName)
                       .empty() &&
                   !test_support::ProcessExists(relay);
        },
        10s))
        << "terminated and reaped";
    if (test_support::kExitCodesOfOthersKnown) {
        EXPECT_EQ(relayWatch.ExitCode(), 0) << "terminated with exit code 0";
    }

    // A relay started by hand ends by itself, with code 0, when the server process ends.
    BlockView block(true);
    ASSERT_TRUE(block.IsValid());
    auto byHand = ChildProcess::Start(kRelay);
    ASSERT_NE(byHand, nullptr);
    EXPECT_EQ(
        byHand->ReadLines(3, 10s),
        (Lines{relay_text::kRunning, relay_text::kSharedMemoryOpened, relay_text::kInitialized}));
    EXPECT_GE(block.WaitForController(-1.0f, 20s), 0.0f);
    server->CloseInput();
    EXPECT_EQ(server->Wait(30s), 0);
    EXPECT_EQ(byHand->ReadLines(2, 10s), Lines{relay_text::kServerExited});
    EXPECT_EQ(byHand->Wait(10s), 0);
}

// A host that loaded the library by a relative path and then changed its working directory: the
// relay still starts from the library's own folder, which was resolved when the library was
// loaded, not from wherever the relative path points now.
TEST(RelayEndToEnd, ALibraryLoadedByARelativePathStartsItsRelayAfterAChangeOfDirectory) {
    const std::filesystem::path relative = std::filesystem::relative(
        test_support::CurrentRelayClient().stageDir, std::filesystem::current_path());
    ASSERT_FALSE(relative.empty());
    ASSERT_TRUE(relative.is_relative()) << relative;
    const std::filesystem::path elsewhere = std::filesystem::temp_directory_path();
    ASSERT_FALSE(std::filesystem::exists(elsewhere / relative))
        << "the path must not resolve there";
    auto server =
        ChildProcess::Start(kServer, {"host", relative.string(), "--chdir", elsewhere.string()});
    ASSERT_NE(server, nullptr);
    std::string line;
    ASSERT_TRUE(server->ReadLine(line, 30s));
    ASSERT_EQ(line, "activated");
    const std::vector<int> relays =
        test_support::ChildrenNamed(server->Id(), trovalin::kRelayExecutableName);
    ASSERT_EQ(relays.size(), 1u) << "the relay was started";
    const Lines command = test_support::CommandLineOf(relays[0]);
    ASSERT_EQ(command.size(), 1u);
    EXPECT_TRUE(std::filesystem::path(command[0]).is_absolute()) << command[0];
    EXPECT_TRUE(std::filesystem::equivalent(command[0], test_support::NativePath(kRelay)))
        << command[0];
    ASSERT_TRUE(server->WriteLine("deactivate"));
    ASSERT_TRUE(server->ReadLine(line, 30s));
    EXPECT_EQ(line, "deactivated");
    server->CloseInput();
    EXPECT_EQ(server->Wait(30s), 0);
}

// A driver folder whose path has letters outside the user's ANSI code page (a user's own folder
// often has one): the library finds its own folder and starts the relay beside it all the same.
TEST(RelayEndToEnd, ADriverFolderWhosePathHasLettersOutsideAsciiStartsItsRelay) {
    namespace fs = std::filesystem;
    // A folder of this run's own: a relay of an earlier run may still hold files of its own.
    const fs::path parent =
        fs::temp_directory_path() / ("trovalin-" + std::to_string(std::random_device()())) /
        fs::path(u8"trovalin Zubeh\u00f6r \u00fc \u65e5\u672c \u03a9\u03bc\u03ad\u03b3\u03b1");
    const test_support::RelayClient& client = test_support::CurrentRelayClient();
    const fs::path folder = parent / fs::path(client.stageDir).filename();
    fs::create_directories(parent);
    fs::copy(client.stageDir, folder, fs::copy_options::recursive);
    const fs::path relay =
        folder / fs::relative(client.stageBinDir, client.stageDir) / trovalin::kRelayExecutableName;
    const std::u8string folderText = folder.u8string();
    auto server =
        ChildProcess::Start(kServer, {"host", std::string(folderText.begin(), folderText.end())});
    ASSERT_NE(server, nullptr);
    std::string line;
    ASSERT_TRUE(server->ReadLine(line, 30s));
    ASSERT_EQ(line, "activated");
    std::vector<int> relays;
    EXPECT_TRUE(test_support::Eventually(
        [&] {
            relays = test_support::ChildrenNamed(server->Id(), trovalin::kRelayExecutableName);
            return relays.size() == 1;
        },
        10s))
        << "the relay was not started";
    if (relays.size() == 1) {
        const Lines command = test_support::CommandLineOf(relays[0]);
        ASSERT_EQ(command.size(), 1u);
        const std::u8string ran(command[0].begin(), command[0].end());
        std::error_code error;
        EXPECT_TRUE(fs::equivalent(fs::path(ran), relay, error)) << command[0];
    }
    ASSERT_TRUE(server->WriteLine("deactivate"));
    ASSERT_TRUE(server->ReadLine(line, 30s));
    EXPECT_EQ(line, "deactivated");
    server->CloseInput();
    EXPECT_EQ(server->Wait(30s), 0);
    // The relay ends with the server; its folder can go once it has.
    for (const int relayId : relays) {
        EXPECT_TRUE(
            test_support::Eventually([&] { return !test_support::ProcessExists(relayId); }, 10s));
    }
    std::error_code error;
    fs::remove_all(parent.parent_path(), error);
}

// A server that loads, runs and unloads the driver library again and again in one process: what
// the driver and its Bluetooth backend start (the BLE thread, the simulated radio's delivery
// thread) neither piles up round after round nor runs on in a library that has gone, and the
// process ends at once.
TEST(RelayEndToEnd, AServerThatLoadsTheDriverManyTimesGainsNoThreadsAndEndsAtOnce) {
    const int rounds = 25;
    auto server = ChildProcess::Start(
        kServer, {"cycle", test_support::CurrentRelayClient().stageDir, std::to_string(rounds)});
    ASSERT_NE(server, nullptr);
    std::string line;
    ASSERT_TRUE(server->ReadLine(line, 30s));
    ASSERT_EQ(line, "cycled 1");
    const int afterFirst = test_support::ThreadsOf(server->Id());
    ASSERT_GT(afterFirst, 0);

    ASSERT_TRUE(server->WriteLine("go on"));
    ASSERT_TRUE(server->ReadLine(line, 60s)) << "the server ended or hung during the rounds";
    ASSERT_EQ(line, "cycled " + std::to_string(rounds));
    int afterLast = 0;
    EXPECT_TRUE(test_support::Eventually(
        [&] { return (afterLast = test_support::ThreadsOf(server->Id())) <= afterFirst; }, 10s))
        << afterLast << " threads after " << rounds << " rounds, " << afterFirst
        << " after the first";

    server->CloseInput();
    EXPECT_EQ(server->Wait(10s), 0) << "the server did not end at once, or not cleanly";
}

// Whether a pose block is there to be opened: no object of that name left on Linux, no mapping
// that any process still holds on Windows.
bool BlockExists() {
    platform::SharedMemoryApi& memory = platform::SystemSharedMemory();
    platform::MappingHandle mapping =
        memory.Open(trovalin::kPoseBlockName, trovalin::kPoseBlockSize);
    const bool exists = mapping.valid;
    memory.Close(mapping, trovalin::kPoseBlockName);
    return exists;
}

// A server hosting the driver, its device activated, and the relay the driver started, relaying.
struct HostedRelay {
    std::unique_ptr<ChildProcess> server;
    int relay = 0;
};

HostedRelay StartHostedRelay() {
    HostedRelay hosted;
    hosted.server =
        ChildProcess::Start(kServer, {"host", test_support::CurrentRelayClient().stageDir});
    std::string line;
    if (!hosted.server || !hosted.server->ReadLine(line, 30s) || line != "activated") {
        ADD_FAILURE() << "the server did not activate the device: " << line;
        return hosted;
    }
    const std::vector<int> relays =
        test_support::ChildrenNamed(hosted.server->Id(), trovalin::kRelayExecutableName);
    if (relays.size() != 1) {
        ADD_FAILURE() << relays.size() << " relays";
        return hosted;
    }
    hosted.relay = relays[0];
    BlockView block(false);
    EXPECT_GE(block.WaitForController(-1.0f, 20s), 0.0f) << "the relay does not relay";
    return hosted;
}

// Whether the server answers, within a time-out, that its device's last published pose is valid.
bool PublishesAValidPose(ChildProcess& server) {
    return test_support::Eventually(
        [&] {
            std::string line;
            return server.WriteLine("pose") && server.ReadLine(line, 10s) &&
                   line.rfind("pose 1 ", 0) == 0;
        },
        10s);
}

TEST(RelayEndToEnd, ARelayThatCrashesLeavesTheServerRunningAndDeactivationLeavesNothing) {
    HostedRelay hosted = StartHostedRelay();
    ASSERT_NE(hosted.relay, 0);
    ChildProcess& server = *hosted.server;
    ASSERT_TRUE(PublishesAValidPose(server));
    test_support::ProcessWatch relayWatch(hosted.relay);
    test_support::KillProcess(hosted.relay);
    ASSERT_TRUE(relayWatch.WaitForEnd(10s));

    // The server goes on, its device's pose the last one the relay wrote.
    EXPECT_TRUE(PublishesAValidPose(server));
    std::string line;

    // Deactivation ends what is left of the relay and takes the block away.
    ASSERT_TRUE(server.WriteLine("deactivate"));
    ASSERT_TRUE(server.ReadLine(line, 30s));
    ASSERT_EQ(line, "deactivated");
    EXPECT_TRUE(test_support::Eventually(
        [&] {
            return test_support::ChildrenNamed(server.Id(), trovalin::kRelayExecutableName)
                       .empty() &&
                   !test_support::ProcessExists(hosted.relay);
        },
        10s))
        << "the crashed relay was not reaped";
    EXPECT_FALSE(BlockExists());
    server.CloseInput();
    EXPECT_EQ(server.Wait(30s), 0);
}

TEST(RelayEndToEnd, WhenTheServerProcessDiesTheRelayEndsByItselfAndTheNextRunStartsClean) {
    // The server can die at any point of its frame, the block's lock in its hand included; a lock
    // it held is never freed, and the relay, waiting for it, must still see the server gone.
    for (const bool lockLeftHeld : {false, true}) {
        SCOPED_TRACE(lockLeftHeld ? "the block's lock left held" : "the block's lock free");
        HostedRelay hosted = StartHostedRelay();
        ASSERT_NE(hosted.relay, 0);
        test_support::ProcessWatch relayWatch(hosted.relay);
        if (lockLeftHeld) {
            BlockView block(false);
            ASSERT_TRUE(block.IsValid());
            block.HoldLock();
        }

        hosted.server->Kill();  // the server crashes: no deactivation, no clean-up
        ASSERT_TRUE(hosted.server->Wait(10s).has_value());
        EXPECT_TRUE(relayWatch.WaitForEnd(10s)) << "the relay outlived its server";
        if (test_support::kExitCodesOfOthersKnown) {
            EXPECT_EQ(relayWatch.ExitCode(), 0);
        }

        // A block the dead driver could not remove (Linux) is taken over by the next activation,
        // whose deactivation removes it.
        HostedRelay next = StartHostedRelay();
        ASSERT_NE(next.relay, 0);
        next.server->CloseInput();
        EXPECT_EQ(next.server->Wait(30s), 0);
        EXPECT_FALSE(test_support::ProcessExists(next.relay));
        EXPECT_FALSE(BlockExists());
    }
}

}  // namespace
