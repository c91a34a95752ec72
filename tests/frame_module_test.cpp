// The frame update of the real driver library, loaded as SteamVR loads it, reading a pose block
// that the test writes as the relay would.
#include <bit>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/shared_memory.h"
#include "shared/pose_block.h"
#include "sim/host/driver_host.h"
#include "tests/support/loaded_driver.h"

namespace {

using sim::CallKind;
using sim::HostCall;
using namespace std::chrono_literals;

// Loads the driver library through a simulated host, maps the driver's shared pose block a second
// time and checks which pose each frame hands to that host. A test writes into the block, gives
// the host a frame number, calls RunFrame and then looks up the recorded calls by that number.
// Test and driver meet only in the block and its lock, and the block exists only after activation,
// so the fixture activates the device before opening it.
constexpr double kMountCos = 0.9659258262890683;
// Cosine and sine of 15 degrees, the half angle of a 30 degree tilt. With the sine negated on x
// they give a -30 degree turn about X, multiplied on the right of the block's rotation.
constexpr double kMountSin = 0.25881904510252074;

class FrameThroughModule : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(driver_.Load());
        ASSERT_EQ(driver_.Device()->Activate(kDeviceId), vr::VRInitError_None);

        // The relay's side: open the block the driver created at activation.
        mapping_ = memory_.Open(trovalin::kPoseBlockName, trovalin::kPoseBlockSize);
        ASSERT_TRUE(mapping_.valid);
        block_ = static_cast<trovalin::SharedPoseBlock*>(
            memory_.Map(mapping_, trovalin::kPoseBlockSize));
        ASSERT_NE(block_, nullptr);
        // Drops the calls recorded during loading and activation, so the tests count only what
        // frames cause.
        host_.ClearCalls();
    }

    // The block let go, then the device deactivated; the loaded driver unloads afterwards.
    void TearDown() override {
        // TearDown also runs after a failed assertion in SetUp, when block_ can still be null.
        if (block_ != nullptr) {
            memory_.Unmap(block_, trovalin::kPoseBlockSize);
        }
        memory_.Close(mapping_, trovalin::kPoseBlockName);
        if (driver_.Device() != nullptr) {
            driver_.Device()->Deactivate();
        }
    }

    std::vector<HostCall> PosesOf(uint64_t frame) const {
        std::vector<HostCall> poses;
        for (const HostCall& call : host_.Calls(CallKind::PoseUpdated)) {
            if (call.frame == frame) {
                poses.push_back(call);
            }
        }
        return poses;
    }

    static void ExpectBits(const vr::HmdQuaternion_t& q, const double (&expected)[4]) {
        const double actual[4] = {q.w, q.x, q.y, q.z};
        for (int i = 0; i < 4; ++i) {
            // Comparing bit patterns allows no rounding difference and tells 0.0 from -0.0, which
            // a plain double comparison takes as equal.
            EXPECT_EQ(std::bit_cast<uint64_t>(actual[i]), std::bit_cast<uint64_t>(expected[i]))
                << "component " << i << ": " << actual[i] << " != " << expected[i];
        }
    }

    static constexpr uint32_t kDeviceId = 5;
    platform::SharedMemoryApi& memory_ = platform::SystemSharedMemory();
    test_support::LoadedDriver driver_;
    // Must stay declared after driver_, because members are initialised in declaration order and
    // this one calls into driver_.
    sim::DriverHost& host_ = driver_.Host();
    platform::MappingHandle mapping_;
    trovalin::SharedPoseBlock* block_ = nullptr;
};

TEST_F(FrameThroughModule, PublishesTheConvertedPoseTheRelayWrote) {
    host_.SetFrame(1);
    driver_.Provider()->RunFrame();  // before the relay's first write: the conversion of zeros
    vr::TrackedDevicePose_t pose{};
    const float rows[3][4] = {{1, 0, 0, 1.5f}, {0, 1, 0, -2.0f}, {0, 0, 1, 0.75f}};
    std::memcpy(pose.mDeviceToAbsoluteTracking.m, rows, sizeof(rows));
    pose.eTrackingResult = vr::TrackingResult_Running_OK;
    pose.bPoseIsValid = true;
    pose.bDeviceIsConnected = true;
    trovalin::WritePose(*block_, pose, [] { std::this_thread::sleep_for(10ms); });
    host_.SetFrame(2);
    driver_.Provider()->RunFrame();

    const auto zeros = PosesOf(1);
    ASSERT_EQ(zeros.size(), 1u);
    EXPECT_EQ(zeros[0].device, kDeviceId);
    EXPECT_EQ(zeros[0].poseSize, 280u);
    // The expected values are (0.5, 0.5, 0.5, 0.5) followed by the tilt: w = 0.5 * 0.9659 + 0.5 *
    // 0.2588 = 0.6124 and x = 0.5 * 0.9659 - 0.5 * 0.2588 = 0.3536.
    ExpectBits(zeros[0].pose.qRotation,
               {0.6123724356957945, 0.3535533905932738, 0.3535533905932738, 0.6123724356957945});
    EXPECT_FALSE(zeros[0].pose.poseIsValid);
    EXPECT_FALSE(zeros[0].pose.deviceIsConnected);

    const auto written = PosesOf(2);
    ASSERT_EQ(written.size(), 1u);
    const vr::DriverPose_t& published = written[0].pose;
    ExpectBits(published.qRotation, {kMountCos, -kMountSin, 0, 0});
    EXPECT_EQ(published.vecPosition[0], 1.5);
    EXPECT_EQ(published.vecPosition[1], -2.0);
    // The position moves 0.25 along the pose's own z axis; with no rotation that is 0.75 + 0.25 =
    // 1.0.
    EXPECT_EQ(published.vecPosition[2], 1.0);
    EXPECT_TRUE(published.poseIsValid);
    EXPECT_TRUE(published.deviceIsConnected);
    EXPECT_EQ(published.result, vr::TrackingResult_Running_OK);
}

TEST_F(FrameThroughModule, AHeldLockSkipsTheFrameAndTheNextFramePublishesTheNewPoseWhole) {
    // The new pose: a quarter turn about Y, 1 m up, moving.
    vr::TrackedDevicePose_t next{};
    const float rows[3][4] = {{0, 0, 1, 0}, {0, 1, 0, 1}, {-1, 0, 0, 0}};
    std::memcpy(next.mDeviceToAbsoluteTracking.m, rows, sizeof(rows));
    next.vVelocity = {{1, 2, 3}};
    next.eTrackingResult = vr::TrackingResult_Running_OK;
    next.bPoseIsValid = true;
    next.bDeviceIsConnected = true;

    // A writer stopped halfway through its copy, holding the lock.
    ASSERT_TRUE(trovalin::TryAcquirePoseLock(*block_));
    // Half of the 80-byte pose is the first ten matrix floats; velocity, result and flags are
    // still zero, so a frame that ignored the lock would publish a visible mix.
    std::memcpy(&block_->pose, &next, sizeof(next) / 2);
    host_.SetFrame(1);
    // Runs on its own thread so that a frame stuck on the lock shows up as a timeout instead of
    // hanging the test.
    auto frame = std::async(std::launch::async, [&] { driver_.Provider()->RunFrame(); });
    const bool returned = frame.wait_for(10s) == std::future_status::ready;
    if (!returned) {
        // Without this a stuck frame would hang the test after all, since the future's destructor
        // waits for the task to end.
        trovalin::ReleasePoseLock(*block_);  // let the frame finish before failing
    }
    ASSERT_TRUE(returned) << "RunFrame waited for the lock";
    frame.get();
    EXPECT_TRUE(PosesOf(1).empty()) << "nothing is published while the lock is held";

    // The writer finishes its copy and lets go.
    std::memcpy(&block_->pose, &next, sizeof(next));
    trovalin::ReleasePoseLock(*block_);
    host_.SetFrame(2);
    driver_.Provider()->RunFrame();

    const auto poses = PosesOf(2);
    ASSERT_EQ(poses.size(), 1u);
    const vr::DriverPose_t& published = poses[0].pose;
    // A quarter turn about Y is (0.7071, 0, 0.7071, 0); times the tilt, w and y become 0.7071 *
    // 0.9659 = 0.6830, and x and z become -0.1830 and +0.1830.
    ExpectBits(published.qRotation,
               {0.6830127018922194, -0.18301270189221933, 0.6830127018922194, 0.18301270189221933});
    // The turn points the pose's z axis along +x, so the 0.25 offset lands here and z stays 0.
    EXPECT_EQ(published.vecPosition[0], 0.25);
    EXPECT_EQ(published.vecPosition[1], 1.0);
    EXPECT_EQ(published.vecPosition[2], 0.0);
    // Velocity lies in the second half of the pose, so this value can only come from the finished
    // copy.
    EXPECT_EQ(published.vecVelocity[2], 3.0);
    EXPECT_TRUE(published.poseIsValid);
    EXPECT_TRUE(published.deviceIsConnected);
}

}  // namespace
