// Our OpenVR declarations against the SDK's ABI: vtable slots and the header-only helpers.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver_host.h"
#include "openvr_driver.h"

namespace {

// Slot index of a virtual member function under the Itanium C++ ABI (g++ and clang on Linux and
// MinGW): the member pointer holds 1 + the byte offset of the slot in the vtable.
template <typename F>
std::size_t SlotOf(F member) {
    struct {
        std::uintptr_t pointer;
        std::ptrdiff_t adjustment;
    } raw;
    static_assert(sizeof(raw) == sizeof(member));
    std::memcpy(&raw, &member, sizeof(raw));
    return (raw.pointer - 1) / sizeof(void*);
}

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

std::vector<std::string> Requests(const sim::DriverHost& host) {
    std::vector<std::string> versions;
    for (const sim::HostCall& call : host.Calls(sim::CallKind::InterfaceRequest)) {
        versions.push_back(call.text);
    }
    return versions;
}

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
        sim::DriverHost host;
        host.SetInterfaceMissing(c.missing);
        EXPECT_EQ(vr::InitServerDriverContext(host.Context()), c.expected);
        EXPECT_EQ(Requests(host),
                  std::vector<std::string>(order.begin(), order.begin() + c.requests));
        vr::CleanupDriverContext();
    }
}

TEST(OpenVrAbi, DriverInputIsFetchedOnceOnFirstUseAndAFailedFetchIsRetried) {
    sim::DriverHost host;
    ASSERT_EQ(vr::InitServerDriverContext(host.Context()), vr::VRInitError_None);
    host.ClearCalls();
    EXPECT_NE(vr::VRDriverInput(), nullptr);
    EXPECT_NE(vr::VRDriverInput(), nullptr);
    EXPECT_EQ(Requests(host), std::vector<std::string>{"IVRDriverInput_003"});

    vr::CleanupDriverContext();
    sim::DriverHost without;
    without.SetInterfaceMissing("IVRDriverInput_003");
    ASSERT_EQ(vr::InitServerDriverContext(without.Context()), vr::VRInitError_None);
    without.ClearCalls();
    EXPECT_EQ(vr::VRDriverInput(), nullptr);
    EXPECT_EQ(vr::VRDriverInput(), nullptr);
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
    EXPECT_EQ(properties.SetStringProperty(container, vr::Prop_InputProfilePath_String, nullptr),
              vr::TrackedProp_InvalidOperation);

    struct Expected {
        uint32_t size;
        uint32_t tag;
    };
    const Expected expected[] = {{17, 5}, {4, 2}, {1, 4}, {4, 1}};
    auto writes = host.Calls(sim::CallKind::PropertyWrite);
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
