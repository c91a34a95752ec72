// The real driver library, loaded as SteamVR loads it, finding the accessory on the simulated
// radio: the library loads the radio staged beside it, and this test reaches the same radio.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/driver_log_lines.h"
#include "sim/host/driver_host.h"
#include "sim/pistol/pistol_peripheral.h"
#include "sim/radio/sim_radio.h"
#include "tests/support/loaded_driver.h"
#include "tests/support/pistol_lines.h"

namespace log_text = trovalin::log_text;

namespace {

using namespace std::chrono_literals;
using sim::CallKind;
using sim::HostCall;
using test_support::pistol_lines::kPistolAddress;
using test_support::pistol_lines::PacketBytes;
using trovalin::accessory::Packet;
namespace pistol = test_support::pistol_lines;

// An upper bound that only a failing wait uses up; the waits return as soon as their condition
// holds.
constexpr auto kTimeout = 10s;

class BleDriverIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        // The radio is shared with the loaded library, so the last test's state is cleared and the
        // accessory put in range before the driver can start looking for it.
        radio_.Reset();
        sim::Peripheral pistol = sim::PistolPeripheral(kPistolAddress);
        pistol.advertisingInterval = 20ms;
        radio_.AddPeripheral(pistol);
        ASSERT_TRUE(driver_.Load());
    }
    void TearDown() override {
        // Comes before the checks: the registrations reach zero only once the session has let go
        // of its handlers.
        driver_.Unload();  // its Cleanup joins the BLE thread if a test did not deactivate
        EXPECT_EQ(radio_.LiveRegistrations(), 0);
        EXPECT_EQ(radio_.EscapedHandlerErrors(), 0);
    }

    // Activates the device and waits until the session has subscribed to the accessory.
    void ActivateAndConnect() {
        ASSERT_EQ(driver_.Device()->Activate(1), vr::VRInitError_None);
        ASSERT_TRUE(host_.WaitForLog(log_text::kDeviceConnected, kTimeout));
    }

    sim::Radio& radio_ = sim::Radio::Get();
    test_support::LoadedDriver driver_;
    // Declared after `driver_`, since members are initialised in order and this reference is taken
    // from it.
    sim::DriverHost& host_ = driver_.Host();
};

TEST_F(BleDriverIntegration, TheLoadedDriverFindsThePistolAndLogsItsNotifications) {
    ActivateAndConnect();
    radio_.Notify(kPistolAddress, PacketBytes(Packet::Fire));
    ASSERT_TRUE(host_.WaitForLog(pistol::kFireLine, kTimeout));
    // Ends the session before the log is copied, so that neither the lines nor the connection
    // state checked below can still change.
    driver_.Device()->Deactivate();

    // The link's lines, in order, among the device's other lines.
    std::vector<std::string> expected = pistol::FirstConnectionLines();
    expected.push_back(pistol::kFireLine);
    const std::vector<std::string> lines = host_.LogLines();
    auto at = lines.begin();
    for (const std::string& line : expected) {
        // The search resumes where the last one ended, so other lines may stand between the
        // expected ones but the order must hold: A, X, B satisfies A then B, while B, A fails at
        // B.
        at = std::find(at, lines.end(), line);
        ASSERT_NE(at, lines.end()) << "missing or out of order: " << line;
    }
    EXPECT_FALSE(radio_.IsConnected(kPistolAddress)) << "the thread's end gives the device up";
}

TEST_F(BleDriverIntegration, EachNotificationBecomesAPulseOnTheNextFrames) {
    ActivateAndConnect();
    struct Button {
        Packet packet;
        std::string line;
        std::string click;
        bool scalar;
    };
    const Button buttons[] = {
        {Packet::Fire, pistol::kFireLine, "/input/fire/click", true},
        {Packet::EjectMagazine, pistol::kEjectLine, "/input/eject_mag/click", false},
        {Packet::LoadMagazine, pistol::kLoadLine, "/input/load_mag/click", false},
    };
    // Runs on across the buttons, so a frame number is not used twice. The first press falls on
    // frame 1, frames 2 to 21 stay quiet and frame 22 releases; the second button is pressed on
    // frame 23.
    uint64_t frame = 0;
    auto runFrame = [&] {
        host_.SetFrame(++frame);
        driver_.Provider()->RunFrame();
    };
    // Keeps the boolean and scalar updates made during one frame, in call order, so the checks can
    // tell a press from a release by frame alone and ignore other host calls.
    auto updatesOn = [&](uint64_t onFrame) {
        std::vector<HostCall> updates;
        for (const HostCall& call : host_.Calls()) {
            if (call.frame == onFrame &&
                (call.kind == CallKind::BooleanUpdate || call.kind == CallKind::ScalarUpdate)) {
                updates.push_back(call);
            }
        }
        return updates;
    };
    for (const Button& button : buttons) {
        SCOPED_TRACE(button.click);
        host_.ClearCalls();
        radio_.Notify(kPistolAddress, PacketBytes(button.packet));
        // The notification is handled on another thread. Running the frame before its line appears
        // could miss the event and shift the whole count of frames.
        ASSERT_TRUE(host_.WaitForLog(button.line, kTimeout));

        runFrame();
        const uint64_t pressed = frame;
        auto press = updatesOn(pressed);
        // Fire drives two inputs, the click and then the trigger's value, so it gives two updates
        // in that order; the magazine buttons give one.
        ASSERT_EQ(press.size(), button.scalar ? 2u : 1u);
        EXPECT_EQ(press[0].kind, CallKind::BooleanUpdate);
        EXPECT_EQ(press[0].text, button.click);
        EXPECT_TRUE(press[0].boolValue);
        if (button.scalar) {
            EXPECT_EQ(press[1].kind, CallKind::ScalarUpdate);
            EXPECT_EQ(press[1].text, "/input/fire/value");
            EXPECT_EQ(press[1].value, 1.0);
        }
        // The pulse must neither be repeated nor released early: 20 frames pass without an update,
        // and the release belongs to the one after them.
        for (int i = 0; i < 20; ++i) {
            runFrame();
            EXPECT_TRUE(updatesOn(frame).empty()) << "frame " << frame - pressed;
        }
        runFrame();  // the 21st frame after the press
        auto release = updatesOn(frame);
        ASSERT_EQ(release.size(), button.scalar ? 2u : 1u);
        EXPECT_EQ(release[0].text, button.click);
        EXPECT_FALSE(release[0].boolValue);
        if (button.scalar) {
            EXPECT_EQ(release[1].text, "/input/fire/value");
            EXPECT_EQ(release[1].value, 0.0);
        }
    }
    driver_.Device()->Deactivate();
}

}  // namespace
