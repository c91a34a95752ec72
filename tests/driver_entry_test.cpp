// The real driver library, loaded from the staged driver folder the way SteamVR loads it.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/driver_log_lines.h"
#include "platform/shared_memory.h"
#include "shared/pose_block.h"
#include "shared/product_names.h"
#include "sim/host/driver_host.h"
#include "tests/support/child_process.h"
#include "tests/support/loaded_driver.h"
#include "tests/support/name_squatter.h"

namespace log_text = trovalin::log_text;

namespace {

// The log without the lines of the BLE thread, which Activate starts and which logs at its own
// pace: its start, and (with a platform backend on a system without Bluetooth LE, as Wine is for
// the Windows Runtime one) its start-up failures.
std::vector<std::string> WithoutBleThreadLines(std::vector<std::string> lines) {
    std::erase_if(lines, [](const std::string& line) {
        return line == log_text::kTrovalinRunning || line == log_text::kWatcherStarting ||
               line == log_text::kApartmentFailed || line == log_text::kWatcherCreateFailed ||
               line == log_text::kWatcherStartFailed;
    });
    return lines;
}

using sim::CallKind;
using sim::HostCall;

// The library loaded and its provider taken, nothing initialised: the tests of the entry point and
// of Init make those steps themselves; the others take the device through InitDevice.
class DriverEntry : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(driver_.LoadProvider());
        provider_ = driver_.Provider();
    }

    // In order, whatever a test left running when it stopped early: Cleanup first (it stops and
    // joins the BLE thread, which must not outlive the library), then the relay and the block that
    // only Deactivate would have ended, then the library (driver_'s Unload, whose Cleanup again
    // does nothing). After a test that finished, Cleanup again does nothing and nothing else is
    // left.
    void TearDown() override {
        if (provider_ != nullptr) {
            provider_->Cleanup();
        }
        if (HasFailure()) {
            test_support::KillOwnChildrenNamed(trovalin::kRelayExecutableName);
            platform::MappingHandle leftover = platform::SystemSharedMemory().Create(
                trovalin::kPoseBlockName, trovalin::kPoseBlockSize);
            platform::SystemSharedMemory().Close(leftover, trovalin::kPoseBlockName);
        }
        driver_.Unload();
    }

    // Init against the host, returning the device the driver registered (null when Init failed or
    // registered other than one, which is reported).
    vr::ITrackedDeviceServerDriver* InitDevice() {
        EXPECT_TRUE(driver_.InitDevice());
        return driver_.Device();
    }

    test_support::LoadedDriver driver_;
    sim::DriverHost& host_ = driver_.Host();
    vr::IServerTrackedDeviceProvider* provider_ = nullptr;
};

TEST_F(DriverEntry, FactoryHandsOutTheProviderOnlyForItsExactVersion) {
    struct Case {
        const char* name;
        bool provider;
    };
    const Case cases[] = {
        {"IServerTrackedDeviceProvider_004", true},
        {"IServerTrackedDeviceProvider_003", false},
        {"IServerTrackedDeviceProvider_005", false},
        {"iservertrackeddeviceprovider_004", false},
        {"IServerTrackedDeviceProvider_004 ", false},
        {"IVRWatchdogProvider_001", false},
        {"", false},
        {nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
        int code = 12345;
        void* result = driver_.Module()->CallFactory(c.name, &code);
        if (c.provider) {
            EXPECT_EQ(result, provider_);
            EXPECT_EQ(code, 12345);  // left unchanged
        } else {
            EXPECT_EQ(result, nullptr);
            EXPECT_EQ(code, 105);
            EXPECT_EQ(driver_.Module()->CallFactory(c.name, nullptr), nullptr);
        }
    }
    EXPECT_EQ(driver_.Module()->Provider(), provider_);
}

TEST_F(DriverEntry, InterfaceVersionsAreTheElevenOfTheSdkThenNull) {
    const char* const expected[] = {
        "IVRSettings_003",
        "ITrackedDeviceServerDriver_005",
        "IVRDisplayComponent_002",
        "IVRDriverDirectModeComponent_007",
        "IVRCameraComponent_003",
        "IServerTrackedDeviceProvider_004",
        "IVRWatchdogProvider_001",
        "IVRVirtualDisplay_002",
        "IVRDriverManager_001",
        "IVRResources_001",
        "IVRCompositorPluginProvider_001",
    };
    const char* const* versions = provider_->GetInterfaceVersions();
    ASSERT_NE(versions, nullptr);
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        ASSERT_NE(versions[i], nullptr) << i;
        EXPECT_STREQ(versions[i], expected[i]);
    }
    EXPECT_EQ(versions[std::size(expected)], nullptr);
    EXPECT_EQ(provider_->GetInterfaceVersions(), versions);
    EXPECT_FALSE(provider_->ShouldBlockStandbyMode());
}

TEST_F(DriverEntry, InitFailsWith105ForAMissingHostInterfaceExceptProperties) {
    struct Case {
        const char* missing;
        vr::EVRInitError expected;
    };
    const Case cases[] = {
        {"IVRServerDriverHost_006", vr::VRInitError_Init_InterfaceNotFound},
        {"IVRSettings_003", vr::VRInitError_Init_InterfaceNotFound},
        {"IVRDriverLog_001", vr::VRInitError_Init_InterfaceNotFound},
        {"IVRDriverManager_001", vr::VRInitError_Init_InterfaceNotFound},
        {"IVRResources_001", vr::VRInitError_Init_InterfaceNotFound},
        {"IVRProperties_001", vr::VRInitError_None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.missing);
        sim::DriverHost host;
        host.SetInterfaceMissing(c.missing);
        EXPECT_EQ(provider_->Init(host.Context()), c.expected);
        const bool ok = c.expected == vr::VRInitError_None;
        EXPECT_EQ(host.LogLines().size(), ok ? 1u : 0u);
        EXPECT_EQ(host.Devices().size(), ok ? 1u : 0u);
        provider_->Cleanup();
    }
}

TEST_F(DriverEntry, InitLogsOnceAndRegistersOneControllerByItsSerial) {
    EXPECT_EQ(provider_->Init(host_.Context()), vr::VRInitError_None);
    EXPECT_EQ(host_.LogLines(), std::vector<std::string>{log_text::kInitializingController});
    auto added = host_.Calls(CallKind::DeviceAdded);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].text, "aaa_trovalin_m9_controller");
    EXPECT_EQ(added[0].deviceClass, vr::TrackedDeviceClass_Controller);
    EXPECT_NE(added[0].driver, nullptr);
    provider_->Cleanup();
}

TEST_F(DriverEntry, ActivateDeclaresPropertiesThenComponentsInOrder) {
    vr::ITrackedDeviceServerDriver* device = InitDevice();
    ASSERT_NE(device, nullptr);
    const uint32_t id = 3;
    EXPECT_EQ(device->Activate(id), vr::VRInitError_None);

    const auto container = sim::DriverHost::ContainerFor(id);
    auto writes = host_.Calls(CallKind::PropertyWrite);
    ASSERT_EQ(writes.size(), 4u);
    struct Write {
        uint32_t property;
        uint32_t tag;
        uint32_t size;
    };
    const std::string profile = "{trovalin_m9}/input/trovalin_m9_controller_profile.json";
    const std::string type = "aaa_trovalin_m9_controller";
    const Write expected[] = {
        {1037, 5, static_cast<uint32_t>(profile.size() + 1)},
        {7000, 5, static_cast<uint32_t>(type.size() + 1)},
        {3007, 2, 4},
        {7002, 2, 4},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(writes[i].container, container) << i;
        EXPECT_EQ(writes[i].property, expected[i].property) << i;
        EXPECT_EQ(writes[i].tag, expected[i].tag) << i;
        EXPECT_EQ(writes[i].size, expected[i].size) << i;
    }
    EXPECT_EQ(writes[0].StringValue(), profile);
    EXPECT_EQ(writes[1].StringValue(), type);
    EXPECT_EQ(writes[2].Int32Value(), 5);  // TrackedControllerRole_Stylus
    EXPECT_EQ(writes[3].Int32Value(), 999999);

    auto components = host_.Calls(CallKind::ComponentCreated);
    ASSERT_EQ(components.size(), 4u);
    const char* const paths[] = {"/input/fire/value", "/input/fire/click", "/input/eject_mag/click",
                                 "/input/load_mag/click"};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(components[i].text, paths[i]);
        EXPECT_EQ(components[i].container, container);
        EXPECT_EQ(components[i].scalar, i == 0);
    }
    EXPECT_EQ(components[0].scalarType, vr::VRScalarType_Absolute);
    EXPECT_EQ(components[0].scalarUnits, vr::VRScalarUnits_NormalizedOneSided);

    // Every property write comes before the first component.
    auto calls = host_.Calls();
    auto lastWrite = std::find_if(calls.rbegin(), calls.rend(), [](const HostCall& c) {
        return c.kind == CallKind::PropertyWrite;
    });
    auto firstComponent = std::find_if(calls.begin(), calls.end(), [](const HostCall& c) {
        return c.kind == CallKind::ComponentCreated;
    });
    EXPECT_LT(std::distance(calls.begin(), lastWrite.base()),
              std::distance(calls.begin(), firstComponent) + 1);

    device->Deactivate();
    provider_->Cleanup();
}

TEST_F(DriverEntry, BlockIsClearedAndFreeAfterActivateAndGoneAfterDeactivate) {
    // A stale block full of garbage, as a crashed session could leave it.
    platform::SharedMemoryApi& memory = platform::SystemSharedMemory();
    platform::MappingHandle stale =
        memory.Create(trovalin::kPoseBlockName, trovalin::kPoseBlockSize);
    ASSERT_TRUE(stale.valid);
    auto* bytes = static_cast<uint8_t*>(memory.Map(stale, trovalin::kPoseBlockSize));
    ASSERT_NE(bytes, nullptr);
    std::memset(bytes, 0xAB, trovalin::kPoseBlockSize);

    vr::ITrackedDeviceServerDriver* device = InitDevice();
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(device->Activate(1), vr::VRInitError_None);

    EXPECT_TRUE(std::all_of(bytes, bytes + 84, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(bytes + 84, bytes + 1024, [](uint8_t b) { return b == 0xAB; }))
        << "bytes past the pose are never written";
    auto* block = reinterpret_cast<trovalin::SharedPoseBlock*>(bytes);
    EXPECT_TRUE(trovalin::TryAcquirePoseLock(*block)) << "the lock starts free";
    trovalin::ReleasePoseLock(*block);

    memory.Unmap(bytes, trovalin::kPoseBlockSize);
    stale.owner = false;  // the driver owns the name now
    memory.Close(stale, trovalin::kPoseBlockName);

    device->Deactivate();
    // Linux removes the name at once. On Windows the mapping lasts until its last handle closes,
    // and the relay's handle closes only as the terminated relay finishes ending.
    EXPECT_TRUE(test_support::Eventually(
        [&] {
            platform::MappingHandle after =
                memory.Open(trovalin::kPoseBlockName, trovalin::kPoseBlockSize);
            const bool gone = !after.valid;
            memory.Close(after, trovalin::kPoseBlockName);
            return gone;
        },
        std::chrono::seconds(10)))
        << "deactivation removes the block";
    provider_->Cleanup();
}

TEST_F(DriverEntry, ActivateGoesOnWithoutABlockWhenTheNameIsTaken) {
    test_support::NameSquatter squatter(trovalin::kPoseBlockName);
    ASSERT_TRUE(squatter.Holds());

    vr::ITrackedDeviceServerDriver* device = InitDevice();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->Activate(1), vr::VRInitError_None);
    EXPECT_EQ(
        WithoutBleThreadLines(host_.LogLines()),
        (std::vector<std::string>{log_text::kInitializingController, log_text::kFileMappingFailed,
                                  log_text::kMapViewFailed, log_text::kRelayStarted}));
    EXPECT_EQ(host_.Calls(CallKind::ComponentCreated).size(), 4u);
    device->Deactivate();
    provider_->Cleanup();
}

TEST_F(DriverEntry, DeviceOffersOnlyItsInputComponentAndAnswersDebugRequestsEmpty) {
    vr::ITrackedDeviceServerDriver* device = InitDevice();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->GetComponent("IVRDriverInput_003"), device);
    EXPECT_EQ(device->GetComponent("IVRDisplayComponent_002"), nullptr);
    EXPECT_EQ(device->GetComponent("IVRDriverInput_004"), nullptr);
    EXPECT_EQ(device->GetComponent(nullptr), nullptr);

    char buffer[4] = {'x', 'y', 'z', 'w'};
    device->DebugRequest("anything", buffer, 0);
    EXPECT_EQ(std::string(buffer, 4), "xyzw");
    device->DebugRequest("anything", buffer, 1);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], 'y');
    provider_->Cleanup();
}

TEST_F(DriverEntry, CleanupTwiceAndCleanupWithoutDeactivateAreHarmless) {
    vr::ITrackedDeviceServerDriver* device = InitDevice();
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(device->Activate(1), vr::VRInitError_None);
    // The server skipped Deactivate: Cleanup still stops and joins the BLE thread.
    provider_->Cleanup();
    provider_->Cleanup();
    provider_->RunFrame();  // no device any more: nothing happens

    // Without a Deactivate the block's name stays and the relay runs on; remove both for the tests
    // that follow.
    platform::MappingHandle leftover =
        platform::SystemSharedMemory().Create(trovalin::kPoseBlockName, trovalin::kPoseBlockSize);
    platform::SystemSharedMemory().Close(leftover, trovalin::kPoseBlockName);
    test_support::KillOwnChildrenNamed(trovalin::kRelayExecutableName);
}

}  // namespace
