// The driver library built with the BlueZ backend, loaded as SteamVR loads it, with the system bus
// pointed at a mock bluetoothd of the test's own: the production session (its 500 ms passes) finds
// the accessory, subscribes, turns notifications into pulses, recovers from a lost link, and gives
// the device up when the device is deactivated.
#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/driver_log_lines.h"
#include "sim/host/driver_host.h"
#include "tests/bluez/mock_bluez.h"
#include "tests/support/loaded_driver.h"
#include "tests/support/pistol_lines.h"

namespace log_text = trovalin::log_text;
namespace pistol_lines = test_support::pistol_lines;

namespace {

using namespace std::chrono_literals;
using pistol_lines::PacketBytes;
using sim::CallKind;
using sim::HostCall;
using trovalin::accessory::Packet;

constexpr auto kTimeout = 20s;

class BluezDriver : public ::testing::Test {
protected:
    void SetUp() override {
        // Sets DBUS_SYSTEM_BUS_ADDRESS to the private bus before the driver first connects.
        std::string error;
        mock_ = test_support::MockBluez::Start(error);
        ASSERT_NE(mock_, nullptr) << error;
        ASSERT_TRUE(driver_.Load());
    }
    void TearDown() override {
        driver_.Unload();  // the backend's threads and connection end here, before bluetoothd's
        mock_.reset();
    }

    std::size_t Count(const std::string& line) const {
        const std::vector<std::string> lines = host_.LogLines();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }
    bool WaitForCount(const std::string& line, std::size_t count) const {
        return host_.WaitFor(
            [&](const std::vector<HostCall>& calls) {
                return std::count_if(calls.begin(), calls.end(), [&](const HostCall& call) {
                           return call.kind == CallKind::Log && call.text == line;
                       }) >= static_cast<std::ptrdiff_t>(count);
            },
            kTimeout);
    }

    // The accessory heard every 100 ms, as a real one advertises, until the session has connected
    // `count` times: the watcher starts only after its line, so one advertisement could be early.
    bool HearUntilConnected(const std::string& device, std::ptrdiff_t count) {
        for (int i = 0; i < 200; ++i) {
            mock_->Advertise(device, static_cast<int16_t>(-50 - i % 2));
            const bool connected = host_.WaitFor(
                [count](const std::vector<HostCall>& calls) {
                    return std::count_if(calls.begin(), calls.end(), [](const HostCall& call) {
                               return call.text == log_text::kDeviceConnected;
                           }) >= count;
                },
                100ms);
            if (connected) {
                return true;
            }
        }
        return false;
    }

    // The accessory known to bluetoothd, not yet heard: its object path.
    std::string AddPistol() {
        return mock_->AddLeDevice(pistol_lines::kBluezAddressText, pistol_lines::kName);
    }

    std::unique_ptr<test_support::MockBluez> mock_;
    test_support::LoadedDriver driver_;
    sim::DriverHost& host_ = driver_.Host();
};

TEST_F(BluezDriver, FindsTheAccessorySubscribesRecoversAndGivesItUp) {
    ASSERT_EQ(driver_.Device()->Activate(1), vr::VRInitError_None);
    ASSERT_TRUE(WaitForCount(log_text::kWatcherStarting, 1));
    const std::string pistol = AddPistol();
    const std::string characteristic = test_support::MockBluez::CharacteristicOf(pistol);
    ASSERT_TRUE(HearUntilConnected(pistol, 1));

    mock_->Notify(characteristic, PacketBytes(Packet::Fire));
    ASSERT_TRUE(host_.WaitForLog(pistol_lines::kFireLine, kTimeout));
    host_.SetFrame(1);
    driver_.Provider()->RunFrame();
    const std::vector<HostCall> calls = host_.Calls();
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const HostCall& call) {
        return call.kind == CallKind::BooleanUpdate && call.text == "/input/fire/click" &&
               call.boolValue;
    })) << "the notification's latch became a press";

    // The link drops; the session scans again and finds the accessory when it is heard again.
    mock_->DropConnection(pistol);
    ASSERT_TRUE(WaitForCount(log_text::kConnectionLost, 1));
    ASSERT_TRUE(WaitForCount(log_text::kWatcherStarting, 2));
    ASSERT_TRUE(HearUntilConnected(pistol, 2));
    mock_->Notify(characteristic, PacketBytes(Packet::EjectMagazine));
    ASSERT_TRUE(host_.WaitForLog(pistol_lines::kEjectLine, kTimeout));

    driver_.Device()->Deactivate();
    EXPECT_FALSE(mock_->BoolProperty(pistol, "org.bluez.Device1", "Connected"))
        << "the thread's end gives the device up";
    EXPECT_EQ(mock_->Calls(characteristic, "StopNotify").size(), 2u);
    const auto filters = mock_->Calls("/org/bluez/hci0", "SetDiscoveryFilter");
    ASSERT_FALSE(filters.empty());
    using Filter = test_support::DBusValue::Dict;
    EXPECT_EQ(filters[0].at(0).get<Filter>().at("Transport").get<std::string>(), "le");

    std::vector<std::string> expected = pistol_lines::FirstConnectionLines();
    expected.insert(expected.end(),
                    {pistol_lines::kFireLine, pistol_lines::kDisconnected,
                     log_text::kConnectionLost, log_text::kWatcherStarting, pistol_lines::kFound,
                     log_text::kDeviceConnected, pistol_lines::kEjectLine});
    const std::vector<std::string> lines = host_.LogLines();
    auto at = lines.begin();
    for (const std::string& line : expected) {
        at = std::find(at, lines.end(), line);
        ASSERT_NE(at, lines.end()) << "missing or out of order: " << line;
    }
    EXPECT_EQ(Count(std::string(log_text::kUnexpectedError) + "BleSession"), 0u);
}

TEST_F(BluezDriver, DeactivateReturnsWhileBluetoothdNeverAnswersTheConnection) {
    ASSERT_EQ(driver_.Device()->Activate(1), vr::VRInitError_None);
    ASSERT_TRUE(WaitForCount(log_text::kWatcherStarting, 1));
    const std::string pistol = AddPistol();
    // bluetoothd takes the Connect and answers nothing for longer than the test lasts (nor
    // anything else meanwhile, so the accessory is heard only until it is found).
    mock_->Fail(pistol, "Connect", "", "", 60.0);
    bool found = false;
    for (int i = 0; i < 200 && !found; ++i) {
        mock_->Advertise(pistol, static_cast<int16_t>(-50 - i % 2));
        found = host_.WaitForLog(log_text::kTargetFound, 100ms);
    }
    ASSERT_TRUE(found);
    ASSERT_TRUE(host_.WaitForLog(pistol_lines::kConnecting, kTimeout));

    auto deactivation = std::async(std::launch::async, [&] { driver_.Device()->Deactivate(); });
    ASSERT_EQ(deactivation.wait_for(kTimeout), std::future_status::ready)
        << "Deactivate waited for bluetoothd";
    EXPECT_EQ(Count(log_text::kConnectionAbandoned), 1u);
    EXPECT_EQ(Count(log_text::kConnectionFailed), 0u);
    EXPECT_EQ(Count(std::string(log_text::kUnexpectedError) + "BleSession"), 0u);
}

}  // namespace
