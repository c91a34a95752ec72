// The relay's choice of pose, run against the simulated runtime through the stand-in client
// library, and the client side of OpenVR that the relay relies on.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/vtable_slot.h"

#include <openvr.h>
#include "relay/pose_relay.h"
#include "sim/runtime/runtime_state.h"

// Every allocation in this program is counted, to show that a relay pass makes none.
namespace {
// Replaces the global allocation functions with counting ones, then tests the OpenVR client
// functions and trovalin::RelayPass against a simulated runtime. The OpenVrClient tests that need
// a runtime publish their own and call VR_Init and VR_Shutdown themselves. The RelayChoice tests
// leave that to a fixture: they place devices in its runtime, run passes over its block and
// compare the pose byte for byte. A runtime has to be published and its server marked up before
// VR_Init hands out an interface. The counter covers the whole process, so only the difference
// between two readings means anything.
std::atomic<long> allocations{0};
}  // namespace

// The standard library's default operator new[] calls this one, so arrays and vectors are counted
// as well.
void* operator new(std::size_t size) {
    // Relaxed order is enough: the count itself must be exact, but no other data is read on the
    // strength of it.
    allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like a failed allocation here. Asking for one
    // byte keeps null meaning out of memory.
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

// The matching release of the counting operator new's malloc. (GCC takes the replacement pair
// for a mismatch.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* memory) noexcept {
    std::free(memory);
}

// Compilers may call this sized form instead of the plain one. malloc keeps the block's size
// itself, so the argument is not needed, but both forms must end in free.
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
#pragma GCC diagnostic pop

namespace {

using namespace std::chrono_literals;
using test_support::SlotOf;

// A virtual call goes by position in the table, counted from 0. If the header's order differed
// from the runtime's, the code would still compile and would call another function.
TEST(OpenVrClient, SystemSlotsSitWhereTheRuntimeServesThem) {
    EXPECT_EQ(SlotOf(&vr::IVRSystem::GetEyeToHeadTransform), 4u);
    EXPECT_EQ(SlotOf(&vr::IVRSystem::GetDeviceToAbsoluteTrackingPose), 11u);
    EXPECT_EQ(SlotOf(&vr::IVRSystem::GetSortedTrackedDeviceIndicesOfClass), 14u);
    EXPECT_EQ(SlotOf(&vr::IVRSystem::GetControllerRoleForTrackedDeviceIndex), 18u);
    EXPECT_EQ(SlotOf(&vr::IVRSystem::IsTrackedDeviceConnected), 20u);
}

// The rows cover three outcomes: a description with the number in brackets, a known code whose
// English text is just its symbol (141), and an unknown code, for which both functions give the
// same numbered text.
TEST(OpenVrClient, ErrorsAreDescribedAsTheRealLibraryDescribesThem) {
    struct Case {
        int value;
        const char* english;
        const char* symbol;
    };
    const Case cases[] = {
        {0, "No Error (0)", "VRInitError_None"},
        {105, "Interface Not Found (105)", "VRInitError_Init_InterfaceNotFound"},
        {121, "Not starting vrserver for background app (121)",
         "VRInitError_Init_NoServerForBackgroundApp"},
        {141, "VRInitError_Init_VRWebHelperStartupFailed",
         "VRInitError_Init_VRWebHelperStartupFailed"},
        // A code no enumerator has, inside the enumeration's range (outside it, the value
        // itself would be undefined behaviour).
        {999, "Unknown error (999)", "Unknown error (999)"},
    };
    for (const Case& c : cases) {
        const auto error = static_cast<vr::EVRInitError>(c.value);
        EXPECT_STREQ(vr::VR_GetVRInitErrorAsEnglishDescription(error), c.english);
        EXPECT_STREQ(vr::VR_GetVRInitErrorAsSymbol(error), c.symbol);
    }
}

TEST(OpenVrClient, InitSucceedsOnlyAgainstARunningServerThatOffersTheSystem) {
    // serverUp, scripted and mode take effect only where publish is true; the first row's values
    // for them are placeholders. system says whether an interface pointer is expected, which is
    // separate from the error: the null interface row has neither.
    struct Case {
        const char* name;
        bool publish;
        bool serverUp;
        vr::EVRInitError scripted;
        sim::SystemInterfaceMode mode;
        vr::EVRInitError expected;
        bool system;
    };
    const Case cases[] = {
        {"no runtime", false, false, vr::VRInitError_None, sim::SystemInterfaceMode::Offered,
         vr::VRInitError_Init_NoServerForBackgroundApp, false},
        {"server down", true, false, vr::VRInitError_None, sim::SystemInterfaceMode::Offered,
         vr::VRInitError_Init_NoServerForBackgroundApp, false},
        {"server refuses", true, true, vr::VRInitError_Init_HmdNotFound,
         sim::SystemInterfaceMode::Offered, vr::VRInitError_Init_HmdNotFound, false},
        {"no IVRSystem_022", true, true, vr::VRInitError_None, sim::SystemInterfaceMode::Missing,
         vr::VRInitError_Init_InterfaceNotFound, false},
        // What the header's VR_Init makes of it: no error, no interface.
        {"null interface", true, true, vr::VRInitError_None, sim::SystemInterfaceMode::NullPointer,
         vr::VRInitError_None, false},
        {"running", true, true, vr::VRInitError_None, sim::SystemInterfaceMode::Offered,
         vr::VRInitError_None, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop, so each row's runtime is destroyed before the next row begins
        // and no setting carries over.
        std::unique_ptr<sim::RuntimeState> runtime;
        if (!c.publish) {
            sim::RemoveStaleRuntime();  // none, not one that a killed run left behind
        } else {
            runtime = std::make_unique<sim::RuntimeState>();
            ASSERT_TRUE(runtime->IsPublished());
            runtime->SetServerUp(c.serverUp);
            runtime->SetInitError(c.scripted);
            runtime->SetSystemInterface(c.mode);
        }
        // Starts at a value no row expects, so a VR_Init that left it untouched would fail even
        // the rows that expect no error.
        vr::EVRInitError error = vr::VRInitError_Unknown;
        vr::IVRSystem* system = vr::VR_Init(&error, vr::VRApplication_Background);
        EXPECT_EQ(error, c.expected);
        EXPECT_EQ(system != nullptr, c.system);
        // Here the server was reached and only the interface was missing. Were the connection
        // still open, the second request would again report the interface as missing instead of
        // NotInitialized.
        if (c.expected == vr::VRInitError_Init_InterfaceNotFound) {
            vr::EVRInitError after = vr::VRInitError_None;
            EXPECT_EQ(vr::VR_GetGenericInterface("IVRSystem_022", &after), nullptr);
            EXPECT_EQ(after, vr::VRInitError_Init_NotInitialized)
                << "VR_Init closes the connection it could not use";
        }
        // Also called after a failed VR_Init, and before the row's runtime goes out of scope, so
        // the next row starts unconnected.
        vr::VR_Shutdown();
    }
}

TEST(OpenVrClient, RuntimePathIsKnownOnlyWhileARuntimeIsPublished) {
    // The buffer and required both start with values the call has to replace: without a runtime
    // the text becomes empty and the size 0.
    char small[4] = "xyz";
    uint32_t required = 99;
    EXPECT_FALSE(vr::VR_GetRuntimePath(small, sizeof(small), &required));
    EXPECT_EQ(required, 0u);
    EXPECT_STREQ(small, "");

    sim::RuntimeState runtime;
    ASSERT_TRUE(runtime.IsPublished());
    // Filled again so that the empty string expected below comes from the second call and is not
    // left over from the first.
    std::strcpy(small, "xyz");
    EXPECT_TRUE(vr::VR_GetRuntimePath(small, sizeof(small), &required))
        << "too small a buffer still learns the size it needs";
    EXPECT_STREQ(small, "");
    // Shows that four bytes really were too few; otherwise the call above would not have tested
    // the short buffer.
    ASSERT_GT(required, sizeof(small));
    std::vector<char> path(required, 'x');
    EXPECT_TRUE(vr::VR_GetRuntimePath(path.data(), required, &required));
    // The reported size includes the terminating zero, so a path of 20 characters needs 21.
    EXPECT_EQ(std::strlen(path.data()) + 1, required);
    EXPECT_TRUE(std::filesystem::is_directory(path.data())) << path.data();
}

TEST(OpenVrClient, ShutdownDropsTheCachedInterface) {
    sim::RuntimeState runtime;
    runtime.SetServerUp(true);
    vr::EVRInitError error = vr::VRInitError_Unknown;
    vr::IVRSystem* system = vr::VR_Init(&error, vr::VRApplication_Background);
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(vr::VRSystem(), system);
    vr::VR_Shutdown();
    EXPECT_EQ(vr::VRSystem(), nullptr) << "a stale pointer must not outlive its connection";
    // The new connection yields the same address as the old one, so comparing pointers cannot show
    // that a shutdown lay between them.
    EXPECT_EQ(vr::VR_Init(&error, vr::VRApplication_Background), system);
    vr::VR_Shutdown();
}

// ---- The relay's choice ------------------------------------------------------------------------

vr::TrackedDevicePose_t MarkedPose(float marker, bool valid = true,
                                   vr::ETrackingResult result = vr::TrackingResult_Running_OK,
                                   bool connected = true) {
    vr::TrackedDevicePose_t pose;
    // Clears the padding too. The tests compare all 80 bytes, and leftover stack bytes after the
    // two flags would make equal poses differ.
    std::memset(&pose, 0, sizeof(pose));
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 4; ++column) {
            // Gives the twelve elements different values, so a swapped row or column shows up.
            // With marker 2, row 1 and column 2 hold 2 + 0.01 * 6 = 2.06.
            pose.mDeviceToAbsoluteTracking.m[row][column] = marker + 0.01f * (row * 4 + column);
        }
    }
    pose.vVelocity.v[0] = marker;
    pose.vAngularVelocity.v[2] = -marker;
    pose.eTrackingResult = result;
    pose.bPoseIsValid = valid;
    pose.bDeviceIsConnected = connected;
    return pose;
}

// Takes the whole object, padding included, so a pose compared this way has to be zeroed before it
// is filled in.
std::vector<uint8_t> Bytes(const vr::TrackedDevicePose_t& pose) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&pose);
    return std::vector<uint8_t>(bytes, bytes + sizeof(pose));
}

// The default pose, byte for byte: 72 zero bytes, 200, valid, connected, two zero bytes.
std::vector<uint8_t> DefaultPoseBytes() {
    // The 3x4 float matrix takes 48 bytes and the two velocities 12 each, which puts the tracking
    // result at 72. Its value 200 is 0xC8 in the lowest byte, and the two flags follow at 76 and
    // 77.
    std::vector<uint8_t> bytes(80, 0);
    bytes[72] = 0xC8;
    bytes[76] = 1;
    bytes[77] = 1;
    return bytes;
}

// One device as a test row places it in the runtime. A lower sortRank comes earlier in the sorted
// list, whatever the index: rank 1 precedes rank 5.
struct Device {
    uint32_t index;
    vr::ETrackedDeviceClass deviceClass;
    vr::ETrackedControllerRole role;
    int32_t sortRank;
    vr::TrackedDevicePose_t pose;
};

// Connects to a runtime of its own for each test. The runtime is a member, so it outlives the
// connection that TearDown closes.
class RelayChoice : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(runtime_.IsPublished());
        runtime_.SetServerUp(true);
        vr::EVRInitError error = vr::VRInitError_Unknown;
        system_ = vr::VR_Init(&error, vr::VRApplication_Background);
        ASSERT_EQ(error, vr::VRInitError_None);
        ASSERT_NE(system_, nullptr);
        storage_ = std::make_unique<trovalin::RelayStorage>();
        // Garbage instead of zeros: a pass that used an entry it had not filled itself would not
        // get a harmless looking 0.
        std::memset(storage_.get(), 0xEE, sizeof(*storage_));
    }
    void TearDown() override { vr::VR_Shutdown(); }

    // One pass into a block full of garbage; the block's pose afterwards.
    std::vector<uint8_t> Pass() {
        std::memset(&block_, 0xEE, sizeof(block_));
        // Zero is the free state, as the check after the pass shows. The fill pattern must not
        // reach the pass as a lock value.
        block_.lock = 0;
        trovalin::RelayPass(*system_, block_, *storage_);
        EXPECT_EQ(block_.lock, 0) << "the lock is released";
        EXPECT_EQ(block_.reserved1[0], 0xEE) << "nothing past the pose is written";
        return Bytes(block_.pose);
    }

    sim::RuntimeState runtime_;
    vr::IVRSystem* system_ = nullptr;
    std::unique_ptr<trovalin::RelayStorage> storage_;
    // Zeroed at the start, so its lock is free for tests that call RelayPass directly, without
    // Pass().
    trovalin::SharedPoseBlock block_{};
};

// Among devices of the controller class, the last one in sorted order with the right-hand role
// wins. Class and role must both match, and whether the pose is valid plays no part.
TEST_F(RelayChoice, TheLastRightHandControllerInSortedOrderOrTheDefaultPose) {
    using vr::TrackedControllerRole_Invalid;
    using vr::TrackedControllerRole_LeftHand;
    using vr::TrackedControllerRole_RightHand;
    using vr::TrackedControllerRole_Stylus;
    const auto kHmd = vr::TrackedDeviceClass_HMD;
    const auto kController = vr::TrackedDeviceClass_Controller;
    const auto kTracker = vr::TrackedDeviceClass_GenericTracker;
    const Device headset{0, kHmd, TrackedControllerRole_Invalid, 0, MarkedPose(1.0f)};
    const vr::TrackedDevicePose_t lost =
        MarkedPose(7.0f, false, vr::TrackingResult_Calibrating_OutOfRange, false);

    struct Case {
        const char* name;
        std::vector<Device> devices;
        int expected;  // index whose pose is written, -1 for the default pose
        // Rows that leave this at 0 still find their controllers, so 0 does not stand for an empty
        // list.
        uint32_t reportedCount = 0;
    };
    const Case cases[] = {
        {"no controller", {headset}, -1},
        {"only a left-hand controller",
         {headset, {1, kController, TrackedControllerRole_LeftHand, 0, MarkedPose(2.0f)}},
         -1},
        {"one right-hand controller",
         {headset,
          {1, kController, TrackedControllerRole_LeftHand, 0, MarkedPose(2.0f)},
          {2, kController, TrackedControllerRole_RightHand, 0, MarkedPose(3.0f)}},
         2},
        // Sorted order puts index 2 before index 1, so index 1 is the later one.
        {"two right-hand controllers",
         {headset,
          {1, kController, TrackedControllerRole_RightHand, 5, MarkedPose(2.0f)},
          {2, kController, TrackedControllerRole_RightHand, 1, MarkedPose(3.0f)}},
         1},
        {"a tracker in the right-hand role",
         {headset, {1, kTracker, TrackedControllerRole_RightHand, 0, MarkedPose(2.0f)}},
         -1},
        {"the driver's own stylus-role device after the right hand",
         {headset,
          {1, kController, TrackedControllerRole_RightHand, 0, MarkedPose(2.0f)},
          {2, kController, TrackedControllerRole_Stylus, 0, MarkedPose(3.0f)}},
         1},
        {"an invalid, lost pose is copied unchanged",
         {headset, {4, kController, TrackedControllerRole_RightHand, 0, lost}},
         4},
        {"a count above the list's 64 entries",
         {headset, {9, kController, TrackedControllerRole_RightHand, 0, MarkedPose(4.0f)}},
         9,
         1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All rows share the fixture's runtime; a controller left from the row before could be
        // picked in this one.
        runtime_.RemoveAllDevices();
        runtime_.SetReportedControllerCount(c.reportedCount);
        for (const Device& device : c.devices) {
            runtime_.SetDevice(device.index, device.deviceClass, device.role, device.pose,
                               device.sortRank);
        }
        std::vector<uint8_t> expected = DefaultPoseBytes();
        for (const Device& device : c.devices) {
            // The cast lets -1 be compared as a signed number: it matches no device, and the
            // default pose stays expected.
            if (static_cast<int>(device.index) == c.expected) {
                expected = Bytes(device.pose);
            }
        }
        EXPECT_EQ(Pass(), expected);
    }
}

// Calls RelayPass directly because Pass() returns a vector, which would itself allocate.
TEST_F(RelayChoice, APassAllocatesNothing) {
    runtime_.SetDevice(1, vr::TrackedDeviceClass_Controller, vr::TrackedControllerRole_RightHand,
                       MarkedPose(2.0f));
    runtime_.SetDevice(2, vr::TrackedDeviceClass_Controller, vr::TrackedControllerRole_LeftHand,
                       MarkedPose(3.0f));
    // Read after the devices are placed, so what the set-up allocates does not count. One
    // allocation in any of the 1000 passes is enough to fail.
    const long before = allocations.load();
    for (int i = 0; i < 1000; ++i) {
        trovalin::RelayPass(*system_, block_, *storage_);
    }
    EXPECT_EQ(allocations.load(), before);
}

// The device stays connected with its pose unchanged and only the role moves. Pass() overwrites
// the block with garbage first, so the default pose seen here was written by that pass and the old
// one is not kept.
TEST_F(RelayChoice, AControllerThatLosesItsRoleIsDroppedOnTheNextPass) {
    const vr::TrackedDevicePose_t right = MarkedPose(2.0f);
    runtime_.SetDevice(1, vr::TrackedDeviceClass_Controller, vr::TrackedControllerRole_RightHand,
                       right);
    EXPECT_EQ(Pass(), Bytes(right));
    runtime_.SetRole(1, vr::TrackedControllerRole_Invalid);
    EXPECT_EQ(Pass(), DefaultPoseBytes());
    runtime_.SetRole(1, vr::TrackedControllerRole_RightHand);
    EXPECT_EQ(Pass(), Bytes(right));
}

TEST_F(RelayChoice, AServerThatDiedInTheMiddleOfAnUpdateStallsReadsOnceAtMost) {
    // A relay pass reads the runtime several times. Were each read to wait for the update again,
    // these reads would take hours, and the relay would not get round to seeing its server gone.
    const vr::TrackedDevicePose_t right = MarkedPose(2.0f);
    runtime_.SetDevice(1, vr::TrackedDeviceClass_Controller, vr::TrackedControllerRole_RightHand,
                       right);
    runtime_.LeaveUpdateUnfinished();
    // One reader makes all the reads, opened after the update was left unfinished, so it meets the
    // stall on its own account.
    sim::RuntimeReader reader;
    ASSERT_TRUE(reader.Open());
    constexpr int kReads = 100000;
    // Turns a reader that waits each time into a failed count instead of a hung test. 60 s for
    // 100000 reads leaves 0.6 ms for each on average.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    int reads = 0;
    while (reads < kReads && std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(reader.Status().serverUp, 1u);
        ++reads;
    }
    EXPECT_EQ(reads, kReads);
    // This pass reads through the connection made in SetUp, not through the reader above, so it
    // meets the unfinished update separately.
    EXPECT_EQ(Pass(), Bytes(right)) << "what the dead server left is relayed";
}

}  // namespace
