// The device's frame update: button pulses reported to the host, then the block's pose published.
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver/controller_driver.h"
#include "driver/driver_state.h"
#include "driver/pose_conversion.h"
#include "openvr/support/pose_slot.h"
#include "sim/host/driver_host.h"
#include "sim/host/local_shared_memory.h"

namespace {

using sim::CallKind;
using sim::HostCall;

// Drives a ControllerDriver directly against a simulated host and in-process shared memory, and
// checks what each frame update reports. Input reaches the device through globals: the three
// button latches and the block behind poseBlock. Output is read back from the calls the host
// records, each stamped with the frame number set just before the update. A test calls Activate
// itself, after any change to memory_, and then RunFrames. Because the latches and the shared
// memory override outlive a test, TearDown resets them.
class FrameUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        trovalin::SetSharedMemoryForTesting(&memory_);
        // The host context has to be in place before a test activates the device, since the device
        // reports through it.
        ASSERT_EQ(vr::InitServerDriverContext(host_.Context()), vr::VRInitError_None);
    }
    void TearDown() override {
        // Deactivates while the host context and the memory override are still set, the reverse of
        // the order in which they were set up.
        device_.Deactivate();
        vr::CleanupDriverContext();
        trovalin::SetSharedMemoryForTesting(nullptr);
        // A latch left set by a test that stopped early would otherwise show up as a button press
        // in the next test.
        fireEvent.store(false);
        ejectMagEvent.store(false);
        loadMagEvent.store(false);
    }

    // Kept out of SetUp so that a test can first arrange for the mapping to fail. Clearing the
    // calls leaves only frame calls to compare.
    void Activate() {
        ASSERT_EQ(device_.Activate(kDeviceId), vr::VRInitError_None);
        host_.ClearCalls();
    }

    // Runs frames first to first + count - 1, so RunFrames(0, 23) ends with frame 22. The number
    // is set before the update so that the calls made in it carry that number.
    void RunFrames(int first, int count) {
        for (int frame = first; frame < first + count; ++frame) {
            host_.SetFrame(frame);
            device_.UpdateFrame();
        }
    }

    // The frame's input reports and pose publications, one line each, in call order.
    std::vector<std::string> FrameCalls() const {
        std::vector<std::string> lines;
        for (const HostCall& call : host_.Calls()) {
            const std::string frame = std::to_string(call.frame) + " ";
            switch (call.kind) {
                case CallKind::BooleanUpdate:
                case CallKind::ScalarUpdate:
                    // std::to_string prints six decimals, so a press at offset zero reads "0
                    // /input/fire/click 1.000000 @0.000000".
                    lines.push_back(frame + call.text + " " + std::to_string(call.value) + " @" +
                                    std::to_string(call.timeOffset));
                    break;
                case CallKind::PoseUpdated:
                    lines.push_back(frame + "pose");
                    break;
                // Other kinds of host call are left out, so the expected lists need not mention
                // them.
                default:
                    break;
            }
        }
        return lines;
    }

    static constexpr uint32_t kDeviceId = 7;
    sim::LocalSharedMemory memory_;
    sim::DriverHost host_;
    ControllerDriver device_;
};

// Latches set before frame 0 give a press in frame 0 and a release in frame 21, with 20 frames
// between them that only publish a pose. Fire reports to two inputs, click and value. Frame 22
// shows that neither the press nor the release repeats.
TEST_F(FrameUpdate, ButtonsReportInTableOrderThenThePoseIsPublished) {
    Activate();
    fireEvent.store(true);
    ejectMagEvent.store(true);
    loadMagEvent.store(true);
    RunFrames(0, 23);

    const std::string press = " 1.000000 @0.000000";
    const std::string release = " 0.000000 @0.000000";
    std::vector<std::string> expected = {
        "0 /input/fire/click" + press, "0 /input/fire/value" + press,
        "0 /input/eject_mag/click" + press, "0 /input/load_mag/click" + press, "0 pose"};
    for (int frame = 1; frame <= 20; ++frame) {
        expected.push_back(std::to_string(frame) + " pose");
    }
    expected.insert(expected.end(),
                    {"21 /input/fire/click" + release, "21 /input/fire/value" + release,
                     "21 /input/eject_mag/click" + release, "21 /input/load_mag/click" + release,
                     "21 pose", "22 pose"});
    EXPECT_EQ(FrameCalls(), expected);
}

TEST_F(FrameUpdate, WithoutABlockButtonsStillWorkAndNoPoseIsPublished) {
    // Has to be set before Activate, which is where the block gets mapped; poseBlock then stays
    // null.
    memory_.failMap = true;
    Activate();
    ASSERT_EQ(poseBlock, nullptr);
    ejectMagEvent.store(true);
    // Frames 0 to 21, just enough to reach the release.
    RunFrames(0, 22);

    const std::vector<std::string> expected = {"0 /input/eject_mag/click 1.000000 @0.000000",
                                               "21 /input/eject_mag/click 0.000000 @0.000000"};
    EXPECT_EQ(FrameCalls(), expected);
    const vr::DriverPose_t untouched{};
    const vr::DriverPose_t last = trovalin::CallGetPose(device_);
    // The device still holds a zero-initialised pose, byte for byte, because no frame had a block
    // to convert.
    EXPECT_EQ(std::memcmp(&last, &untouched, sizeof(last)), 0);
}

TEST_F(FrameUpdate, TheBlocksPoseIsConvertedAndPublishedOnEveryFrame) {
    Activate();
    ASSERT_NE(poseBlock, nullptr);

    // Before the relay's first write the block holds zeros.
    RunFrames(0, 2);
    vr::TrackedDevicePose_t written{};
    const float rows[3][4] = {{0, 0, 1, 0.5f}, {0, 1, 0, 1.25f}, {-1, 0, 0, -3}};
    std::memcpy(written.mDeviceToAbsoluteTracking.m, rows, sizeof(rows));
    written.vVelocity = {{1, 2, 3}};
    written.eTrackingResult = vr::TrackingResult_Running_OK;
    written.bPoseIsValid = true;
    written.bDeviceIsConnected = true;
    trovalin::WritePose(*poseBlock, written, [] {});
    RunFrames(2, 1);

    const std::vector<HostCall> poses = host_.Calls(CallKind::PoseUpdated);
    ASSERT_EQ(poses.size(), 3u);
    // The expected poses come from ConvertPose itself, so this test checks the path from block to
    // host and not the arithmetic. Two equal zero poses come first because an unchanged block is
    // published again on the next frame.
    const vr::DriverPose_t zeros = ConvertPose(vr::TrackedDevicePose_t{});
    const vr::DriverPose_t converted = ConvertPose(written);
    const vr::DriverPose_t* expected[] = {&zeros, &zeros, &converted};
    for (std::size_t i = 0; i < poses.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(poses[i].device, kDeviceId);
        EXPECT_EQ(poses[i].poseSize, 280u);
        EXPECT_EQ(std::memcmp(&poses[i].pose, expected[i], sizeof(vr::DriverPose_t)), 0);
    }
    EXPECT_FALSE(poses[0].pose.poseIsValid);
    EXPECT_FALSE(poses[0].pose.deviceIsConnected);
    // Zero is not one of the TrackingResult values, which start at 1 for Uninitialized; the
    // block's raw value is passed through.
    EXPECT_EQ(poses[0].pose.result, 0);
    EXPECT_TRUE(poses[2].pose.poseIsValid);
    // GetPose hands back the pose that the latest frame published.
    const vr::DriverPose_t last = trovalin::CallGetPose(device_);
    EXPECT_EQ(std::memcmp(&last, &converted, sizeof(last)), 0);
}

TEST_F(FrameUpdate, AWriterRewritingTheBlockBackToBackNeverYieldsAMixOfTwoPoses) {
    Activate();
    ASSERT_NE(poseBlock, nullptr);
    // Every pose the writer writes carries its number in all nine position and velocity floats,
    // so a pose put together from two writes shows different numbers.
    std::atomic<bool> stop{false};
    std::atomic<bool> writing{false};
    std::thread writer([&] {
        vr::TrackedDevicePose_t pose{};
        // Numbering starts at 1 so that a written pose differs from the zeros the block starts
        // with.
        for (uint32_t n = 1; !stop.load(std::memory_order_relaxed); ++n) {
            // Below 1,000,000 each integer is exact in a float, so neighbouring writes never round
            // to the same number.
            const float value = static_cast<float>(n % 1'000'000);
            for (int i = 0; i < 3; ++i) {
                // Only the translation column is filled. The comparison below relies on the zero
                // rotation part adding no offset to the position, which must come out equal to the
                // velocities.
                pose.mDeviceToAbsoluteTracking.m[i][3] = value;
                pose.vVelocity.v[i] = value;
                pose.vAngularVelocity.v[i] = value;
            }
            trovalin::WritePose(*poseBlock, pose, [] { std::this_thread::yield(); });
            // Set after a write has completed, so the waiting test thread never starts on an
            // unwritten block.
            writing.store(true);
        }
    });
    // The frames start once the block holds a written pose.
    while (!writing.load()) {
        std::this_thread::yield();
    }
    // At least 2000 frames, and on until some published a written pose: a writer descheduled in
    // the middle of a write holds the lock for as long as the scheduler keeps it off the CPU.
    const auto writtenPoses = [this] {
        int count = 0;
        for (const HostCall& call : host_.Calls(CallKind::PoseUpdated)) {
            // Leaves out poses of zeros; a write whose number wraps to 0 is not counted either,
            // which only makes the count smaller.
            count += call.pose.vecPosition[0] > 0.0 ? 1 : 0;
        }
        return count;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int frames = 0;
    // The first four batches of 500 run whatever the clock says; the deadline limits only the
    // extra batches run while no written pose has been seen.
    while (frames < 2000 || (writtenPoses() == 0 && std::chrono::steady_clock::now() < deadline)) {
        RunFrames(frames, 500);
        frames += 500;
    }
    stop.store(true);
    // The writer uses poseBlock and this function's locals, so it has to end before TearDown
    // deactivates the device. Destroying a thread that was not joined would also terminate the
    // process.
    writer.join();

    int mixed = 0;
    const int written = writtenPoses();
    const std::vector<HostCall> published = host_.Calls(CallKind::PoseUpdated);
    for (const HostCall& call : published) {
        const vr::DriverPose_t& p = call.pose;
        const double n = p.vecPosition[0];
        for (int i = 0; i < 3; ++i) {
            // Position x is the reference for the other values: a pose with position 5 and
            // velocity 6 comes from two writes. The break counts such a pose once, however many of
            // its values differ.
            if (p.vecPosition[i] != n || p.vecVelocity[i] != n || p.vecAngularVelocity[i] != n) {
                ++mixed;
                break;
            }
        }
    }
    EXPECT_EQ(mixed, 0);
    // Not vacuous: frames published the writer's poses while it wrote (a frame that finds the
    // lock held past its spin publishes nothing, so not every frame need).
    RecordProperty("published", static_cast<int>(published.size()));
    EXPECT_GT(written, 0) << published.size() << " poses published, none of them written";
}

}  // namespace
