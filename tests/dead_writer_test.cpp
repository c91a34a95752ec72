// The frame update against a writer process that dies while it writes the pose block: a stand-in
// for the relay (helpers/pose_writer) writes numbered poses back to back and is killed, by design
// in the middle of a copy with the lock held, or at whatever point it has reached. The frames go on
// returning, and every pose the device publishes is one whole written pose, converted.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver/controller_driver.h"
#include "driver/driver_state.h"
#include "driver/pose_conversion.h"
#include "shared/pose_block.h"
#include "sim/host/driver_host.h"
#include "tests/helpers/numbered_pose.h"
#include "tests/support/child_process.h"

namespace {

using namespace std::chrono_literals;
using sim::CallKind;
using sim::HostCall;
using test_support::ChildProcess;

class DeadWriter : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(vr::InitServerDriverContext(host_.Context()), vr::VRInitError_None);
        ASSERT_EQ(device_.Activate(kDeviceId), vr::VRInitError_None);
        ASSERT_NE(poseBlock, nullptr);
    }
    void TearDown() override {
        StopFrames();
        device_.Deactivate();
        vr::CleanupDriverContext();
    }

    static std::unique_ptr<ChildProcess> StartWriter() {
        auto writer = ChildProcess::Start(TROVALIN_POSE_WRITER);
        std::string line;
        if (!writer || !writer->ReadLine(line, 10s) || line != "writing") {
            ADD_FAILURE() << "the writer did not start: " << line;
            return nullptr;
        }
        return writer;
    }
    static void Kill(ChildProcess& writer) {
        writer.Kill();
        // Windows ends a terminated process a moment after the call.
        ASSERT_TRUE(writer.Wait(10s).has_value());
    }

    // Frames back to back on a thread of their own, as the server's frame thread runs them.
    void StartFrames() {
        running_.store(true);
        frameThread_ = std::thread([this] {
            while (running_.load()) {
                device_.UpdateFrame();
                frames_.fetch_add(1);
            }
        });
    }
    void StopFrames() {
        running_.store(false);
        if (frameThread_.joinable()) {
            frameThread_.join();
        }
    }
    bool WaitForFrames(int64_t count) {
        return test_support::Eventually([&] { return frames_.load() >= count; }, 30s);
    }
    // `count` frames on the test's behalf; false when they did not all return.
    bool RunFrames(int count) {
        auto frames = std::async(std::launch::async, [&] {
            for (int i = 0; i < count; ++i) {
                device_.UpdateFrame();
            }
        });
        return frames.wait_for(30s) == std::future_status::ready;
    }

    // Every pose published so far, checked to be the conversion of one whole pose: the block's
    // zeros, or a numbered pose the writer wrote (its velocity, passed through, gives the number).
    // Returns how many there were, and clears them.
    std::size_t CheckPublished() {
        const std::vector<HostCall> poses = host_.Calls(CallKind::PoseUpdated);
        int mixed = 0;
        for (const HostCall& call : poses) {
            const bool zeros = call.pose.vecVelocity[0] == 0.0;
            const auto number = static_cast<uint32_t>(call.pose.vecVelocity[0]);
            const vr::TrackedDevicePose_t whole =
                zeros ? vr::TrackedDevicePose_t{} : test_support::NumberedPose(number);
            const vr::DriverPose_t expected = ConvertPose(whole);
            if (std::memcmp(&call.pose, &expected, sizeof(expected)) != 0) {
                if (mixed++ == 0) {
                    ADD_FAILURE() << "a published pose is no whole written pose (number " << number
                                  << ")";
                }
            }
        }
        EXPECT_EQ(mixed, 0);
        host_.ClearCalls();
        return poses.size();
    }

    static constexpr uint32_t kDeviceId = 3;
    sim::DriverHost host_;
    ControllerDriver device_;
    std::thread frameThread_;
    std::atomic<bool> running_{false};
    std::atomic<int64_t> frames_{0};
};

TEST_F(DeadWriter, KilledHoldingTheLockMidCopyFramesGoOnAndNothingHalfWrittenIsPublished) {
    StartFrames();
    auto writer = StartWriter();
    ASSERT_NE(writer, nullptr);
    ASSERT_TRUE(WaitForFrames(3000));
    ASSERT_TRUE(writer->WriteLine("hold"));
    std::string line;
    ASSERT_TRUE(writer->ReadLine(line, 10s));
    ASSERT_EQ(line, "holding");
    Kill(*writer);
    StopFrames();
    EXPECT_GT(CheckPublished(), 0u) << "poses were published while it wrote";
    EXPECT_EQ(trovalin::PoseLock(*poseBlock).load(), 1) << "the dead writer's lock stays held";

    ASSERT_TRUE(RunFrames(2000)) << "a frame waited for the dead writer's lock";
    EXPECT_EQ(CheckPublished(), 0u) << "a frame read the half-written pose";

    // The next activation starts from a free, cleared block.
    device_.Deactivate();
    ASSERT_EQ(device_.Activate(kDeviceId), vr::VRInitError_None);
    ASSERT_TRUE(RunFrames(10));
    EXPECT_EQ(CheckPublished(), 10u);
}

// The seed of the kill points: TROVALIN_DEAD_WRITER_SEED=N gives a run's points again (the
// writer's and the frames' timing still varies from run to run); the seed used is printed.
uint32_t KillPointSeed() {
    if (const char* seed = std::getenv("TROVALIN_DEAD_WRITER_SEED")) {
        return static_cast<uint32_t>(std::strtoul(seed, nullptr, 10));
    }
    return std::random_device{}();
}

TEST_F(DeadWriter, KilledAtAnyPointOfItsLoopFramesGoOnAndEveryPublishedPoseIsWhole) {
    const uint32_t seed = KillPointSeed();
    std::printf(
        "dead writer: kill points from seed %u (TROVALIN_DEAD_WRITER_SEED=%u repeats them)\n", seed,
        seed);
    std::fflush(stdout);
    RecordProperty("seed", std::to_string(seed));
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        StartFrames();
        auto writer = StartWriter();
        ASSERT_NE(writer, nullptr);
        // Killed after a varying number of frames that raced with its writes.
        const int64_t frames = frames_.load() + std::uniform_int_distribution<int>(1, 3000)(random);
        ASSERT_TRUE(WaitForFrames(frames));
        Kill(*writer);
        StopFrames();
        CheckPublished();

        ASSERT_TRUE(RunFrames(500)) << "a frame waited for the dead writer's lock";
        const bool held = trovalin::PoseLock(*poseBlock).load() != 0;
        const std::vector<HostCall> after = host_.Calls(CallKind::PoseUpdated);
        // A held lock publishes nothing; a free one the last whole pose, on every frame.
        EXPECT_EQ(after.size(), held ? 0u : 500u);
        for (const HostCall& call : after) {
            EXPECT_EQ(std::memcmp(&call.pose, &after.front().pose, sizeof(call.pose)), 0);
        }
        CheckPublished();
        trovalin::ClearPoseBlock(*poseBlock);  // as the next activation does
    }
}

}  // namespace
