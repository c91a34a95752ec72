// Our OpenVR declarations against the SDK's ABI: vtable slots and the header-only helpers.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/vtable_slot.h"

#include <openvr_driver.h>
#include "openvr/support/pose_slot.h"
#include "sim/host/driver_host.h"

namespace {

using test_support::SlotOf;

// Checks the driver side's view of the OpenVR binary interface in two ways. Slot numbers are
// compared as constants, and the pose slot is also called through the raw vtable, as a server
// would call it. The remaining tests run the SDK header's helpers against a simulated host and
// compare the calls it recorded with the expected sequence, sizes and tags. Those helpers share
// one process-wide driver context, so each test initialises it from its own host and cleans it up
// before another host takes over.
TEST(OpenVrAbi, LateSlotsSitWhereTheRuntimeCallsThem) {
    EXPECT_EQ(SlotOf(&vr::IServerTrackedDeviceProvider::LeaveStandby), 6u);
    EXPECT_EQ(SlotOf(&vr::ITrackedDeviceServerDriver::GetPose), 5u);
    EXPECT_EQ(SlotOf(&vr::IVRServerDriverHost::TrackedDevicePoseUpdated), 1u);
    EXPECT_EQ(SlotOf(&vr::IVRServerDriverHost::PollNextEvent), 5u);
    EXPECT_EQ(SlotOf(&vr::IVRServerDriverHost::SetRecommendedRenderTargetSize), 11u);
    EXPECT_EQ(SlotOf(&vr::IVRProperties::TrackedDeviceToPropertyContainer), 3u);
    EXPECT_EQ(SlotOf(&vr::IVRDriverInput::UpdateBooleanComponent), 1u);
    EXPECT_EQ(SlotOf(&vr::IVRDriverInput::UpdateScalarComponent), 3u);
    EXPECT_EQ(SlotOf(&vr::IVRDriverInput::UpdateSkeletonComponent), 6u);
}

// A device whose slot 5 reports a known pose.
class FixedPoseDevice final : public trovalin::TrackedDeviceServerDriverBase<FixedPoseDevice> {
public:
    vr::EVRInitError Activate(uint32_t) override { return vr::VRInitError_None; }
    void Deactivate() override {}
    void EnterStandby() override {}
    void* GetComponent(const char*) override { return nullptr; }
    void DebugRequest(const char*, char*, uint32_t) override {}
    // Carries no override: the base takes this class as its template argument, and the values set
    // here have to come out of slot 5.
    vr::DriverPose_t CurrentPose() const {
        vr::DriverPose_t pose{};
        // 1.25 is exact in binary, so the test can compare with equality, and it differs from the
        // zero an unwritten buffer would hold.
        pose.vecPosition[0] = 1.25;
        pose.qRotation.w = 1.0;
        pose.result = vr::TrackingResult_Running_OK;
        pose.deviceIsConnected = true;
        return pose;
    }
};

TEST(OpenVrAbi, PoseSlotAnswersTheServersCallingConvention) {
    FixedPoseDevice device;
    vr::ITrackedDeviceServerDriver& base = device;
    // The object's first word points to its vtable. Going through the interface reference makes
    // sure it is the table the server would index.
    void* const* vtable = *reinterpret_cast<void* const* const*>(&base);
    // Read through a volatile so that the compiler cannot see which function it calls: the server
    // knows only the slot.
    void* volatile slot = vtable[5];
    // Zeroed first, so the checks below pass only if the call really filled this buffer.
    vr::DriverPose_t result{};
#if defined(_WIN32)
    // SteamVR on Windows is built with MSVC: `this` first, the result buffer second, and the
    // buffer's address comes back.
    using MsvcSlot = vr::DriverPose_t* (*)(vr::ITrackedDeviceServerDriver*, vr::DriverPose_t*);
    vr::DriverPose_t* returned = reinterpret_cast<MsvcSlot>(slot)(&base, &result);
    EXPECT_EQ(returned, &result);
#else
    // The Itanium ABI: the result buffer is the hidden first argument, `this` the second.
    using ItaniumSlot = void (*)(vr::DriverPose_t*, vr::ITrackedDeviceServerDriver*);
    reinterpret_cast<ItaniumSlot>(slot)(&result, &base);
#endif
    EXPECT_EQ(result.vecPosition[0], 1.25);
    EXPECT_EQ(result.qRotation.w, 1.0);
    EXPECT_EQ(result.result, vr::TrackingResult_Running_OK);
    EXPECT_TRUE(result.deviceIsConnected);
    // The project's own call helper must reach the same pose as the raw slot call above.
    EXPECT_EQ(trovalin::CallGetPose(device).vecPosition[0], 1.25);
}

// Keeps the recorded order and any repeats, since callers check both the sequence and how often an
// interface was asked for.
std::vector<std::string> Requests(const sim::DriverHost& host) {
    std::vector<std::string> versions;
    for (const sim::HostCall& call : host.Calls(sim::CallKind::InterfaceRequest)) {
        versions.push_back(call.text);
    }
    return versions;
}

// The request count includes the failed one: with IVRSettings_003 missing, the host is asked for
// two interfaces and then no more.
struct InitCase {
    const char* missing;
    vr::EVRInitError expected;
    std::size_t requests;
};

TEST(OpenVrAbi, DriverContextFetchesInOrderAndStopsAtTheFirstMissingInterface) {
    const std::vector<std::string> order = {"IVRServerDriverHost_006", "IVRSettings_003",
                                            "IVRProperties_001",       "IVRDriverLog_001",
                                            "IVRDriverManager_001",    "IVRResources_001"};
    const InitCase cases[] = {
        {"", vr::VRInitError_None, 6},
        {"IVRServerDriverHost_006", vr::VRInitError_Init_InterfaceNotFound, 1},
        {"IVRSettings_003", vr::VRInitError_Init_InterfaceNotFound, 2},
        {"IVRProperties_001", vr::VRInitError_None, 6},  // tolerated: VRProperties() is never null
        {"IVRDriverLog_001", vr::VRInitError_Init_InterfaceNotFound, 4},
        {"IVRDriverManager_001", vr::VRInitError_Init_InterfaceNotFound, 5},
        {"IVRResources_001", vr::VRInitError_Init_InterfaceNotFound, 6},
        {"IVRDriverInput_003", vr::VRInitError_None, 6},  // fetched later, on first use
    };
    for (const InitCase& c : cases) {
        SCOPED_TRACE(c.missing);
        // A new host for each case, so neither the recorded calls nor the missing interface carry
        // over.
        sim::DriverHost host;
        host.SetInterfaceMissing(c.missing);
        EXPECT_EQ(vr::InitServerDriverContext(host.Context()), c.expected);
        // Compares with a prefix of the order: a count of 4 expects the first four names, ending
        // in IVRDriverLog_001.
        EXPECT_EQ(Requests(host),
                  std::vector<std::string>(order.begin(), order.begin() + c.requests));
        // Needed after a failed init too: the context must not keep pointers into a host that is
        // destroyed at the end of this iteration.
        vr::CleanupDriverContext();
    }
}

TEST(OpenVrAbi, DriverInputIsFetchedOnceOnFirstUseAndAFailedFetchIsRetried) {
    sim::DriverHost host;
    ASSERT_EQ(vr::InitServerDriverContext(host.Context()), vr::VRInitError_None);
    // Drops the requests made by the init, leaving only those that VRDriverInput causes.
    host.ClearCalls();
    EXPECT_NE(vr::VRDriverInput(), nullptr);
    EXPECT_NE(vr::VRDriverInput(), nullptr);
    EXPECT_EQ(Requests(host), std::vector<std::string>{"IVRDriverInput_003"});

    // Forgets the cached input interface; otherwise the second half would get the first host's
    // pointer and never ask the new one.
    vr::CleanupDriverContext();
    sim::DriverHost without;
    without.SetInterfaceMissing("IVRDriverInput_003");
    ASSERT_EQ(vr::InitServerDriverContext(without.Context()), vr::VRInitError_None);
    without.ClearCalls();
    EXPECT_EQ(vr::VRDriverInput(), nullptr);
    EXPECT_EQ(vr::VRDriverInput(), nullptr);
    // A null result is not cached, so two calls make two requests.
    EXPECT_EQ(Requests(without).size(), 2u);
    vr::CleanupDriverContext();
}

TEST(OpenVrAbi, PropertySettersSendOneEntryWithSizeAndTag) {
    sim::DriverHost host;
    ASSERT_EQ(vr::InitServerDriverContext(host.Context()), vr::VRInitError_None);
    vr::CVRPropertyHelpers& properties = *vr::VRProperties();
    const vr::PropertyContainerHandle_t container = 7;
    EXPECT_EQ(properties.SetStringProperty(container, vr::Prop_InputProfilePath_String,
                                           "0123456789abcdef"),
              vr::TrackedProp_Success);
    properties.SetInt32Property(container, vr::Prop_ControllerRoleHint_Int32, 3);
    properties.SetBoolProperty(container, vr::Prop_Invalid, true);
    properties.SetFloatProperty(container, vr::Prop_Invalid, 0.5f);
    // A null string is turned down before it reaches the host, which is why four writes are
    // expected below from five setter calls.
    EXPECT_EQ(properties.SetStringProperty(container, vr::Prop_InputProfilePath_String, nullptr),
              vr::TrackedProp_InvalidOperation);

    struct Expected {
        uint32_t size;
        uint32_t tag;
    };
    // Rows follow the order of the calls: string, int32, bool, float. The string's 17 bytes are
    // its 16 characters plus the terminating NUL.
    const Expected expected[] = {{17, 5}, {4, 2}, {1, 4}, {4, 1}};
    auto writes = host.Calls(sim::CallKind::PropertyWrite);
    // Must stop the test on a mismatch, because the loop uses the same index for the four expected
    // rows.
    ASSERT_EQ(writes.size(), 4u);
    for (std::size_t i = 0; i < writes.size(); ++i) {
        EXPECT_EQ(writes[i].container, container);
        EXPECT_EQ(writes[i].size, expected[i].size) << i;
        EXPECT_EQ(writes[i].tag, expected[i].tag) << i;
    }
    EXPECT_EQ(writes[0].StringValue(), "0123456789abcdef");
    EXPECT_EQ(writes[1].Int32Value(), 3);
    vr::CleanupDriverContext();
}

}  // namespace
