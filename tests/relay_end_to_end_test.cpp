// The whole chain in processes of its own: a process named vrserver hosts the real driver library
// and publishes a moving right-hand controller in the simulated runtime; the driver starts the
// real relay from its folder, the relay fills the pose block, deactivation ends the relay.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "names.h"
#include "pose_block.h"
#include "shared_memory.h"

namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;
using Lines = std::vector<std::string>;

const std::string kRelay = std::string(TROVALIN_STAGE_BIN_DIR "/") + platform::kRelayExecutableName;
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

    vr::TrackedDevicePose_t Read() {
        vr::TrackedDevicePose_t pose;
        trovalin::AcquirePoseLock(*block_, [] { std::this_thread::yield(); });
        std::memcpy(&pose, &block_->pose, sizeof(pose));
        trovalin::ReleasePoseLock(*block_);
        return pose;
    }

    // Waits until the block holds the host's right-hand controller (1.25 m high, 0.5 m ahead) at
    // an x other than `notAtX`; returns that x, or a negative value on time-out.
    float WaitForController(float notAtX, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        do {
            const vr::TrackedDevicePose_t pose = Read();
            const auto& m = pose.mDeviceToAbsoluteTracking.m;
            if (pose.bPoseIsValid && pose.bDeviceIsConnected &&
                pose.eTrackingResult == vr::TrackingResult_Running_OK && m[1][3] == 1.25f &&
                m[2][3] == -0.5f && m[0][0] == 1.0f && m[0][3] != notAtX) {
                return m[0][3];
            }
            std::this_thread::sleep_for(1ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return -1.0f;
    }

private:
    platform::SharedMemoryApi& memory_ = platform::SystemSharedMemory();
    platform::MappingHandle mapping_;
    trovalin::SharedPoseBlock* block_ = nullptr;
};

TEST(RelayEndToEnd, TheDriversRelayFollowsTheControllerAndEndsWithTheDeviceOrTheServer) {
    auto server = ChildProcess::Start(kServer, {"host", TROVALIN_STAGE_DIR});
    ASSERT_NE(server, nullptr);
    std::string line;
    ASSERT_TRUE(server->ReadLine(line, 30s));
    ASSERT_EQ(line, "activated");

    // The relay the driver started is the server's child, from the driver's folder, without
    // arguments.
    std::vector<int> relays =
        test_support::ChildrenNamed(server->Id(), platform::kRelayExecutableName);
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
            return test_support::ChildrenNamed(server->Id(), platform::kRelayExecutableName)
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
    EXPECT_EQ(byHand->ReadLines(3, 10s),
              (Lines{"Trovalin Pose Relay running ...", "Shared memory opened successfully.",
                     "OpenVR initialized"}));
    EXPECT_GE(block.WaitForController(-1.0f, 20s), 0.0f);
    server->CloseInput();
    EXPECT_EQ(server->Wait(30s), 0);
    EXPECT_EQ(byHand->ReadLines(2, 10s), Lines{"vrserver.exe has exited. Exiting..."});
    EXPECT_EQ(byHand->Wait(10s), 0);
}

}  // namespace
