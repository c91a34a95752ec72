// The controller device's activation and deactivation against a scripted shared memory.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/controller_driver.h"
#include "driver/driver_log_lines.h"
#include "driver/driver_state.h"
#include "driver/pose_relay_launcher.h"
#include "openvr/support/pose_slot.h"
#include "sim/host/driver_host.h"

namespace log_text = trovalin::log_text;

namespace {

// The log without the lines of the BLE thread, which Activate starts and which logs at its own
// pace: its start, and (with a platform backend on a system without Bluetooth LE, as Wine is for
// the Windows Runtime one) its start-up failures.
std::vector<std::string> WithoutBleThreadLines(std::vector<std::string> lines) {
    // The list arrives by value, so the host's own log is untouched; the lines that stay keep
    // their order, which lets the tests compare whole sequences.
    std::erase_if(lines, [](const std::string& line) {
        return line == log_text::kTrovalinRunning || line == log_text::kWatcherStarting ||
               line == log_text::kApartmentFailed || line == log_text::kWatcherCreateFailed ||
               line == log_text::kWatcherStartFailed;
    });
    return lines;
}

// Shared memory whose creation or mapping can be made to fail, backed by a local buffer.
class ScriptedSharedMemory final : public platform::SharedMemoryApi {
public:
    bool failCreate = false;
    bool failMap = false;
    std::vector<std::string> calls;
    // Aligned because the driver lays its pose block, with the lock it uses in place, directly
    // over these bytes.
    alignas(8) uint8_t storage[1024];

    // A non-zero fill makes clearing visible: a byte that still reads 0xCD was not zeroed by
    // activation.
    ScriptedSharedMemory() { std::memset(storage, 0xCD, sizeof(storage)); }

    // A failed creation gives a default handle, which counts as invalid. On success the 42 is
    // arbitrary, since Map and Close here look only at `valid`.
    platform::MappingHandle Create(const char*, uint32_t) override {
        calls.push_back("Create");
        if (failCreate) {
            return {};
        }
        return {42, true, true};
    }
    platform::MappingHandle Open(const char*, uint32_t) override { return {}; }
    // The call is recorded before the outcome is decided, so an attempt on an invalid handle shows
    // up too. With failCreate set this returns null even though failMap is false.
    void* Map(const platform::MappingHandle& mapping, uint32_t) override {
        calls.push_back("Map");
        return mapping.valid && !failMap ? storage : nullptr;
    }
    void Unmap(void*, uint32_t) override { calls.push_back("Unmap"); }
    // The entry is chosen before the handle is reset; the other way round, every close would be
    // recorded as invalid.
    void Close(platform::MappingHandle& mapping, const char*) override {
        calls.push_back(mapping.valid ? "Close" : "Close(invalid)");
        mapping = {};
    }
};

// Process operations that start nothing: the relay "starts" and "terminates" on paper.
class NoProcesses final : public platform::ProcessApi {
public:
    platform::ModulePathStatus ModulePath(const void*, std::string& path) override {
        path = "/drivers/trovalin_m9/bin/linux64/driver_trovalin_m9.so";
        return platform::ModulePathStatus::Found;
    }
    // The made-up ids are non-zero, so Terminate succeeds on this information until Close resets
    // it.
    bool Start(const char*, platform::ProcessInformation& info) override {
        info = {3, 0, 4242, 4242};
        return true;
    }
    bool Terminate(const platform::ProcessInformation& info) override {
        return info.processId != 0;
    }
    void Close(platform::ProcessInformation& info) override { info = {}; }
};

class ControllerActivation : public ::testing::Test {
protected:
    // Both replacements must be in place before a test calls Activate, which would otherwise reach
    // real shared memory and start a real relay.
    void SetUp() override {
        trovalin::SetSharedMemoryForTesting(&memory_);
        trovalin::SetProcessApiForTesting(&processes_);
        ASSERT_EQ(vr::InitServerDriverContext(host_.Context()), vr::VRInitError_None);
    }
    // The driver's pointers to memory_ and processes_ are dropped here, before the fixture
    // destroys those members.
    void TearDown() override {
        vr::CleanupDriverContext();
        trovalin::SetProcessApiForTesting(nullptr);
        trovalin::SetSharedMemoryForTesting(nullptr);
    }

    ScriptedSharedMemory memory_;
    NoProcesses processes_;
    sim::DriverHost host_;
};

TEST_F(ControllerActivation, BlockFailuresAreLoggedAndActivationGoesOnWithoutABlock) {
    struct Case {
        bool failCreate;
        bool failMap;
        std::vector<std::string> lines;
        std::vector<std::string> calls;
    };
    // A failed creation does not stop the mapping attempt, so the first case logs both failures
    // and closes an invalid handle. In the second the handle is valid and must be closed although
    // no view exists.
    const Case cases[] = {
        {true,
         false,
         {log_text::kFileMappingFailed, log_text::kMapViewFailed, log_text::kRelayStarted},
         {"Create", "Map", "Close(invalid)"}},
        {false,
         true,
         {log_text::kMapViewFailed, log_text::kRelayStarted},
         {"Create", "Map", "Close"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failCreate ? "creation fails" : "view fails");
        memory_.failCreate = c.failCreate;
        memory_.failMap = c.failMap;
        // Both cases share one fixture, so the records of the first would otherwise be counted in
        // the second.
        memory_.calls.clear();
        host_.ClearCalls();

        ControllerDriver device;
        EXPECT_EQ(device.Activate(1), vr::VRInitError_None);
        EXPECT_EQ(WithoutBleThreadLines(host_.LogLines()), c.lines);
        EXPECT_EQ(memory_.calls, c.calls);
        EXPECT_EQ(poseBlock, nullptr);
        EXPECT_FALSE(poseMapping.valid);
        EXPECT_EQ(memory_.storage[0], 0xCD) << "no block, no clearing";
        EXPECT_EQ(host_.Calls(sim::CallKind::ComponentCreated).size(), 4u);

        // Emptied so that only Deactivate's calls are seen. Activation has already closed the
        // handle, and a second close would appear here.
        memory_.calls.clear();
        device.Deactivate();
        EXPECT_EQ(memory_.calls, std::vector<std::string>{}) << "nothing to release";
    }
}

TEST_F(ControllerActivation, DeactivateInvalidatesTheIdReleasesTheBlockAndKeepsTheLastPose) {
    ControllerDriver device;
    ASSERT_EQ(device.Activate(4), vr::VRInitError_None);
    EXPECT_EQ(device.ObjectId(), 4u);
    // The block is the mapped storage itself, at its very start, not a copy.
    ASSERT_EQ(static_cast<void*>(poseBlock), static_cast<void*>(memory_.storage));
    // Taken while the block is still mapped, to compare with the pose reported once it is gone.
    const vr::DriverPose_t before = trovalin::CallGetPose(device);

    memory_.calls.clear();
    device.Deactivate();
    EXPECT_EQ(device.ObjectId(), vr::k_unTrackedDeviceIndexInvalid);
    EXPECT_EQ(poseBlock, nullptr);
    // The view goes before the mapping behind it, and each is released exactly once.
    EXPECT_EQ(memory_.calls, (std::vector<std::string>{"Unmap", "Close"}));
    const vr::DriverPose_t after = trovalin::CallGetPose(device);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof(before)), 0);
    // Activate started the BLE thread; its running flag must be down by the time Deactivate
    // returns.
    EXPECT_FALSE(bleRunning.load());
}

}  // namespace
