// The relay program as it runs: the real binary from the staged driver folder, against a pose
// block and a simulated runtime made by the test, and processes named vrserver.
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "generated/trovalin_version.h"
#include "platform/shared_memory.h"
#include "relay/relay_lines.h"
#include "shared/pose_block.h"
#include "shared/product_names.h"
#include "sim/runtime/runtime_state.h"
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

// The pose block as the driver makes it: created, mapped and cleared; removed at the end.
class Block {
public:
    // A mapping that fails leaves the pointer null and skips the clearing, which would write
    // through it. Tests assert IsValid() before they start a relay.
    Block() {
        mapping_ = memory_.Create(trovalin::kPoseBlockName, trovalin::kPoseBlockSize);
        block_ = static_cast<trovalin::SharedPoseBlock*>(
            memory_.Map(mapping_, trovalin::kPoseBlockSize));
        if (block_ != nullptr) {
            trovalin::ClearPoseBlock(*block_);
        }
    }
    ~Block() {
        // Undone in the reverse order of the constructor: first the view, then the mapping under
        // its name, so the next test can create the block afresh.
        memory_.Unmap(block_, trovalin::kPoseBlockSize);
        memory_.Close(mapping_, trovalin::kPoseBlockName);
    }
    bool IsValid() const { return block_ != nullptr; }

    // Waits until the block holds exactly `expected`; the pose last seen otherwise.
    std::vector<uint8_t> WaitForPose(const std::vector<uint8_t>& expected,
                                     std::chrono::milliseconds timeout) {
        std::vector<uint8_t> seen;
        // The result of the wait is dropped on purpose. After a timeout `seen` still holds the
        // last pose read, so the caller's EXPECT_EQ prints the bytes that differ instead of a bare
        // false.
        test_support::Eventually(
            [&] {
                seen = Read();
                return seen == expected;
            },
            timeout);
        return seen;
    }

private:
    // Copies the pose out while holding the block's lock, so a writer that takes the same lock
    // cannot leave a half-written pose in the copy. The thread yields while the lock is taken, and
    // the lock is released before the vector is built. The block must be valid here, as the
    // pointer is not checked.
    std::vector<uint8_t> Read() {
        vr::TrackedDevicePose_t pose;
        trovalin::AcquirePoseLock(*block_, [] { std::this_thread::yield(); });
        std::memcpy(&pose, &block_->pose, sizeof(pose));
        trovalin::ReleasePoseLock(*block_);
        const auto* bytes = reinterpret_cast<const uint8_t*>(&pose);
        return std::vector<uint8_t>(bytes, bytes + sizeof(pose));
    }

    platform::SharedMemoryApi& memory_ = platform::SystemSharedMemory();
    platform::MappingHandle mapping_;
    trovalin::SharedPoseBlock* block_ = nullptr;
};

void RemoveStaleBlock() {
    platform::SharedMemoryApi& memory = platform::SystemSharedMemory();
    // Creating the name and closing it again are the calls by which Block removes its own block.
    // The test that follows needs the relay's open to fail, which a leftover block would prevent.
    platform::MappingHandle stale = memory.Create(trovalin::kPoseBlockName, 1024);
    memory.Close(stale, trovalin::kPoseBlockName);
}

vr::TrackedDevicePose_t ControllerPose() {
    vr::TrackedDevicePose_t pose;
    // Clears the padding and the velocities as well as the named fields. The tests compare poses
    // byte for byte, so an unset byte could make equal poses look different.
    std::memset(&pose, 0, sizeof(pose));
    pose.mDeviceToAbsoluteTracking.m[0][0] = 1.0f;
    pose.mDeviceToAbsoluteTracking.m[1][1] = 1.0f;
    pose.mDeviceToAbsoluteTracking.m[2][2] = 1.0f;
    // The fourth column is the position (0.3, 1.1, -0.4); the ones on the diagonal above leave the
    // device unrotated.
    pose.mDeviceToAbsoluteTracking.m[0][3] = 0.3f;
    pose.mDeviceToAbsoluteTracking.m[1][3] = 1.1f;
    pose.mDeviceToAbsoluteTracking.m[2][3] = -0.4f;
    pose.eTrackingResult = vr::TrackingResult_Running_OK;
    pose.bPoseIsValid = true;
    pose.bDeviceIsConnected = true;
    return pose;
}

std::vector<uint8_t> Bytes(const vr::TrackedDevicePose_t& pose) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&pose);
    return std::vector<uint8_t>(bytes, bytes + sizeof(pose));
}

// The pose expected when no device has the right hand role, written as raw bytes so that it checks
// the layout too. The matrix takes 48 bytes and the two velocities 12 each, so the tracking result
// begins at 72: 0xC8 is 200, TrackingResult_Running_OK, lowest byte first. Bytes 76 and 77 are the
// valid and connected flags, and the last two are padding.
std::vector<uint8_t> DefaultPoseBytes() {
    std::vector<uint8_t> bytes(80, 0);
    bytes[72] = 0xC8;
    bytes[76] = 1;
    bytes[77] = 1;
    return bytes;
}

// An idle process that the process list shows under `name`.
std::unique_ptr<ChildProcess> StartServer(const std::string& name) {
    // Returns only after the child has printed "ready", so the process is running under its name
    // before a relay looks for it. A failed start, silence for 10 s or another first line gives
    // null. Closing the child's input ends it.
    auto server = test_support::StartNamed(kServer, name, {"idle"});
    std::string line;
    if (!server || !server->ReadLine(line, 10s) || line != "ready") {
        return nullptr;
    }
    return server;
}

// A person trying the program by hand: it says what it is, or refuses what it does not take,
// without running as if the driver had started it.
TEST(PoseRelayProcess, ItsOwnArgumentsAreAnsweredAndOthersRefusedWithoutARun) {
    struct Case {
        std::vector<std::string> arguments;
        int code;
        std::string firstLine;
    };
    const Case cases[] = {
        {{"--version"}, 0, std::string("pose_relay ") + TROVALIN_VERSION},
        {{"--help"}, 0, "usage: pose_relay [--version | --help]"},
        {{"--frobnicate"}, 2, "pose_relay: unknown argument --frobnicate"},
        {{"a", "b"}, 2, "pose_relay: unknown argument a"},
    };
    // Error output is merged into the pipe being read, so one ReadLine sees the answer whichever
    // stream carries it. With "a" and "b" only the first argument is named in the refusal. Each
    // case needs at least one argument, because the trace uses front().
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        auto relay = ChildProcess::Start(kRelay, c.arguments, {.mergeErrors = true});
        ASSERT_NE(relay, nullptr);
        std::string line;
        ASSERT_TRUE(relay->ReadLine(line, 10s));
        EXPECT_EQ(line, c.firstLine);
        EXPECT_EQ(relay->Wait(10s), c.code);
    }
}

TEST(PoseRelayProcess, WithoutABlockItReportsAndWaitsForOneCharacterThenExits1) {
    RemoveStaleBlock();
    // Both ways of ending the wait must give exit code 1: a character typed, or input closed with
    // nothing sent.
    for (bool sendCharacter : {false, true}) {
        SCOPED_TRACE(sendCharacter ? "a character" : "end of input");
        auto relay = ChildProcess::Start(kRelay);
        ASSERT_NE(relay, nullptr);
        EXPECT_EQ(relay->ReadLines(3, 10s),
                  (Lines{relay_text::kRunning, relay_text::kOpenMappingFailed,
                         relay_text::kSharedMemoryFailed}));
        // An empty result means the relay was still running after 300 ms. Without this check, a
        // relay that exited at once with code 1 would pass too.
        EXPECT_EQ(relay->Wait(300ms), std::nullopt) << "it waits for input";
        if (sendCharacter) {
            relay->WriteLine("x");
        } else {
            relay->CloseInput();
        }
        EXPECT_EQ(relay->Wait(10s), 1);
        std::string line;
        EXPECT_FALSE(relay->ReadLine(line, 1s)) << line;
    }
}

TEST(PoseRelayProcess, ConnectionIsRetriedEveryThreeSecondsUntilTheRuntimeOffersItsSystem) {
    // The first attempt meets no runtime, not one that a killed run left behind.
    sim::RemoveStaleRuntime();
    // The block has to exist before the relay starts, or the relay would stop at the failed open
    // and never try to connect.
    Block block;
    ASSERT_TRUE(block.IsValid());
    // Near misses of the server's name do not count.
    auto decoy = StartServer(std::string("vrserver2") + test_support::kProgramSuffix);
    ASSERT_NE(decoy, nullptr);

    auto relay = ChildProcess::Start(kRelay);
    ASSERT_NE(relay, nullptr);
    EXPECT_EQ(relay->ReadLines(3, 10s),
              (Lines{relay_text::kRunning, relay_text::kSharedMemoryOpened,
                     std::string(relay_text::kInitFailed) +
                         "Not starting vrserver for background app (121)"}));
    auto previous = std::chrono::steady_clock::now();

    // A runtime without the system interface, then one that hands out none: both are failures.
    sim::RuntimeState runtime;
    runtime.SetServerUp(true);
    runtime.SetSystemInterface(sim::SystemInterfaceMode::Missing);
    // Each pass reads the failure caused by the current mode, then sets the next one in the pause
    // before the following attempt. The first pass sees Missing and sets NullPointer; the second
    // sees NullPointer and sets Offered, so the third attempt succeeds.
    for (sim::SystemInterfaceMode next :
         {sim::SystemInterfaceMode::NullPointer, sim::SystemInterfaceMode::Offered}) {
        std::string line;
        ASSERT_TRUE(relay->ReadLine(line, 10s));
        EXPECT_EQ(line, std::string(relay_text::kInitFailed) + "Interface Not Found (105)");
        const auto now = std::chrono::steady_clock::now();
        // The times are taken when the test reads a line, not when the relay prints it. A late
        // read shortens the next interval, so half a second of slack is allowed.
        EXPECT_GE(now - previous, 2500ms) << "attempts are 3 s apart";
        previous = now;
        runtime.SetSystemInterface(next);
    }

    // The decoy is still running here, so a relay that matched only the start of the name would
    // take it for the server and not exit with 2.
    EXPECT_EQ(relay->ReadLines(3, 10s),
              (Lines{relay_text::kInitialized, relay_text::kServerNotFound,
                     relay_text::kSteamVrNotFound}));
    EXPECT_EQ(relay->Wait(10s), 2);
}

TEST(PoseRelayProcess, RelaysTheRightHandUntilTheServerEndsWhateverTheCaseOfItsName) {
    std::string upperCase = trovalin::kServerProcessName;
    for (char& c : upperCase) {
        // Only the letters a to z are shifted, so 'v' becomes 'V' while a dot or digit stays as it
        // is.
        c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    for (const std::string& name : {std::string(trovalin::kServerProcessName), upperCase}) {
        SCOPED_TRACE(name);
        Block block;
        ASSERT_TRUE(block.IsValid());
        sim::RuntimeState runtime;
        // Device, role and server are all in place before the relay starts, so its first attempt
        // connects and no init failure appears among its lines.
        runtime.SetDevice(1, vr::TrackedDeviceClass_Controller, vr::TrackedControllerRole_RightHand,
                          ControllerPose());
        runtime.SetServerUp(true);
        auto server = StartServer(name);
        ASSERT_NE(server, nullptr);

        auto relay = ChildProcess::Start(kRelay);
        ASSERT_NE(relay, nullptr);
        EXPECT_EQ(relay->ReadLines(3, 10s),
                  (Lines{relay_text::kRunning, relay_text::kSharedMemoryOpened,
                         relay_text::kInitialized}));
        EXPECT_EQ(block.WaitForPose(Bytes(ControllerPose()), 10s), Bytes(ControllerPose()));
        // The same device stays connected with the same pose and only its role changes. The
        // default pose must then replace the old one in the block.
        runtime.SetRole(1, vr::TrackedControllerRole_LeftHand);
        EXPECT_EQ(block.WaitForPose(DefaultPoseBytes(), 10s), DefaultPoseBytes());

        server->CloseInput();
        EXPECT_EQ(server->Wait(10s), 0);
        // Asks for two lines but expects one, so an extra line after the exit message would fail
        // the comparison.
        EXPECT_EQ(relay->ReadLines(2, 10s), Lines{relay_text::kServerExited});
        EXPECT_EQ(relay->Wait(10s), 0);
    }
}

}  // namespace
