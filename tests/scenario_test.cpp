// The simulator's scenario files, read without running them, and the poses it reports for the
// devices it simulates.
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/pose_conversion.h"
#include "sim/vrserver/motion.h"
#include "sim/vrserver/scenario.h"
#include "tests/support/pistol_lines.h"

namespace {

using sim::ActionKind;
using sim::Button;
using sim::SimulatedDevice;
using test_support::pistol_lines::PacketBytes;
using trovalin::accessory::Packet;

// Feeds scenario text to sim::ParseScenario and checks the actions or the messages that come out,
// then checks simulated poses against matrix arithmetic done here. The parser yields one action
// for each line that is neither blank nor a comment, in file order, so actions are looked up by
// index. One bad line is enough for it to return no scenario; the messages then arrive in the
// errors vector, each led by file name and line number. The pose test uses no scenario text: it
// sends a controller pose through the driver's conversion and back to the form a client sees.
TEST(ScenarioFile, EveryKindOfLineReadsAsItsAction) {
    const char* text = R"(# A comment, then a blank line

0       pistol advertise
0.5     pistol advertise "Hall Speaker" 66:55:44:33:22:11   # quoted name with a blank
+0.25   pistol advertise Pistol 18838586676582             # the address as the driver logs it
1       pistol stop-advertising
1       pistol trigger
+0      pistol eject
+0      pistol load
2       pistol notify 5B 0x01 ff 3 04 5D
2       pistol notify
2.5     pistol link-loss
3       pistol fault getgattservices times 2 skip 1
4       right pose at 0.1 1.2 -0.3 yaw 90 roll -5
4       left pose
5       headset path sway at 0 1.7 0 radius 0.02 period 6
5       right role stylus
6       left disconnect
6.5     left connect
7       relay kill
7       wait connected 12.5
8       wait connected
8.5     radio off
+0      radio on
9       end
)";
    std::vector<std::string> errors;
    const auto scenario = sim::ParseScenario(text, "all.scenario", errors);
    // The message is built only on failure, and even then errors may be empty, hence the check
    // before errors[0].
    ASSERT_TRUE(scenario.has_value()) << (errors.empty() ? "" : errors[0]);
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(scenario->hasEnd);

    struct Expected {
        int line;
        double time;
        ActionKind kind;
    };
    const Expected expected[] = {
        {3, 0.0, ActionKind::PistolAdvertise},
        {4, 0.5, ActionKind::PistolAdvertise},
        {5, 0.75, ActionKind::PistolAdvertise},
        {6, 1.0, ActionKind::PistolStopAdvertising},
        {7, 1.0, ActionKind::PistolNotify},
        {8, 1.0, ActionKind::PistolNotify},
        {9, 1.0, ActionKind::PistolNotify},
        {10, 2.0, ActionKind::PistolNotify},
        {11, 2.0, ActionKind::PistolNotify},
        {12, 2.5, ActionKind::PistolLinkLoss},
        {13, 3.0, ActionKind::PistolFault},
        {14, 4.0, ActionKind::DevicePose},
        {15, 4.0, ActionKind::DevicePose},
        {16, 5.0, ActionKind::DevicePath},
        {17, 5.0, ActionKind::DeviceRole},
        {18, 6.0, ActionKind::DeviceDisconnect},
        {19, 6.5, ActionKind::DeviceConnect},
        {20, 7.0, ActionKind::RelayKill},
        {21, 7.0, ActionKind::WaitConnected},
        {22, 8.0, ActionKind::WaitConnected},
        {23, 8.5, ActionKind::RadioOff},
        {24, 8.5, ActionKind::RadioOn},
        {25, 9.0, ActionKind::End},
    };
    // Has to stop the test on a mismatch, because the loop and the checks below index the actions
    // without looking at the size.
    ASSERT_EQ(scenario->actions.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE("line " + std::to_string(expected[i].line));
        EXPECT_EQ(scenario->actions[i].line, expected[i].line);
        EXPECT_DOUBLE_EQ(scenario->actions[i].time, expected[i].time);
        EXPECT_EQ(scenario->actions[i].kind, expected[i].kind);
    }

    const auto& a = scenario->actions;
    EXPECT_EQ(a[0].name, trovalin::accessory::kNameUtf8);
    EXPECT_EQ(a[0].address, sim::kDefaultPistolAddress);
    EXPECT_EQ(a[1].name, "Hall Speaker");
    // The first pair of the written address is the highest byte of the number.
    EXPECT_EQ(a[1].address, 0x665544332211u);
    // The text keeps the quotes but drops the time in front and the comment behind.
    EXPECT_EQ(a[1].text, "pistol advertise \"Hall Speaker\" 66:55:44:33:22:11");
    // The decimal form is read as the same kind of 48-bit number; this one equals
    // 11:22:33:44:55:66.
    EXPECT_EQ(a[2].address, 18838586676582u);
    EXPECT_EQ(a[4].button, Button::Fire);
    // trigger, eject and load are short forms of notify: they give the same kind of action with
    // the bytes already filled in.
    EXPECT_EQ(a[4].bytes, PacketBytes(Packet::Fire));
    EXPECT_EQ(a[5].bytes, PacketBytes(Packet::EjectMagazine));
    EXPECT_EQ(a[6].bytes, PacketBytes(Packet::LoadMagazine));
    // Bytes are hexadecimal with or without 0x, in either case, and one digit is enough: 3 becomes
    // 0x03.
    EXPECT_EQ(a[7].bytes, (std::vector<uint8_t>{0x5B, 0x01, 0xFF, 0x03, 0x04, 0x5D}));
    EXPECT_EQ(a[7].button, Button::Fire) << "raw bytes that make a trigger packet count as one";
    // A notify without bytes is valid and stands for an empty notification, which counts as no
    // button.
    EXPECT_TRUE(a[8].bytes.empty());
    EXPECT_EQ(a[8].button, Button::None);
    // The scenario writes the name in lower case, so operation names match regardless of case.
    EXPECT_EQ(a[10].operation, sim::Operation::GetGattServices);
    EXPECT_EQ(a[10].times, 2);
    EXPECT_EQ(a[10].skip, 1);
    EXPECT_EQ(a[11].device, SimulatedDevice::Right);
    EXPECT_DOUBLE_EQ(a[11].placement.position[2], -0.3);
    EXPECT_DOUBLE_EQ(a[11].placement.yaw, 90.0);
    // The line gives yaw and roll only; an angle left out is 0.
    EXPECT_DOUBLE_EQ(a[11].placement.pitch, 0.0);
    EXPECT_DOUBLE_EQ(a[11].placement.roll, -5.0);
    EXPECT_DOUBLE_EQ(a[12].placement.position[0],
                     sim::HomePlacement(SimulatedDevice::Left).position[0])
        << "a pose without 'at' is the device's home";
    EXPECT_EQ(a[13].path.shape, sim::PathShape::Sway);
    EXPECT_DOUBLE_EQ(a[13].path.center[1], 1.7);
    EXPECT_DOUBLE_EQ(a[13].path.radius, 0.02);
    EXPECT_DOUBLE_EQ(a[13].path.period, 6.0);
    EXPECT_EQ(a[14].role, vr::TrackedControllerRole_Stylus);
    EXPECT_DOUBLE_EQ(a[18].timeout, 12.5);
    EXPECT_DOUBLE_EQ(a[19].timeout, sim::kDefaultWaitSeconds);
}

TEST(ScenarioFile, EachBadLineIsReportedWithItsNumberAndWhatWasExpected) {
    struct Case {
        const char* line;
        const char* message;
    };
    const Case cases[] = {
        {"abc pistol trigger", "expected a time in seconds, got 'abc'"},
        {"-1 pistol trigger", "expected a time in seconds, got '-1'"},
        {"nan pistol trigger", "expected a time in seconds, got 'nan'"},
        {"0.5 pistol trigger", "expected a time not before 1 (line 1), got '0.5'"},
        {"2", "expected pistol, headset, left, right, radio, relay, wait or end, got end of line"},
        {"2 pistl trigger",
         "expected pistol, headset, left, right, radio, relay, wait or end, got 'pistl'"},
        {"2 pistol fire",
         "expected a pistol action (advertise, stop-advertising, trigger, eject, load, notify, "
         "link-loss, fault), got 'fire'"},
        {"2 pistol trigger now", "expected nothing more after 'pistol trigger', got 'now'"},
        {"2 pistol notify 5B 1FF", "expected a byte in hexadecimal (00 to FF), got '1FF'"},
        {"2 pistol advertise Pistol 11:22:33",
         "expected an address like 11:22:33:44:55:66, got '11:22:33'"},
        {"2 pistol advertise \"Pistol", "expected a closing '\"' after \"Pistol"},
        {"2 pistol fault Start times 0", "expected at least one call after 'times', got '0'"},
        {"2 pistol fault Start twice", "expected times or skip, got 'twice'"},
        {"2 right pose at 0.2 1.1",
         "expected the z coordinate in metres after 'at', got end of line"},
        {"2 right pose facing north", "expected at, yaw, pitch or roll, got 'facing'"},
        {"2 right path spiral", "expected a path shape (circle, sway), got 'spiral'"},
        {"2 right path circle period 0",
         "expected a period in seconds (more than 0) after 'period', got '0'"},
        {"2 headset role left", "expected left or right before 'role': the headset has no role"},
        {"2 left role middle",
         "expected a role (left, right, none, opt-out, treadmill, stylus), got 'middle'"},
        {"2 relay restart", "expected a relay action (kill), got 'restart'"},
        {"2 radio up", "expected a radio action (off, on), got 'up'"},
        {"2 radio off now", "expected nothing more after 'radio off', got 'now'"},
        {"2 wait forever", "expected what to wait for (connected), got 'forever'"},
        {"2 wait connected 0",
         "expected a time-out in seconds (more than 0) after 'connected', got '0'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> errors;
        const std::string text = std::string("1 pistol advertise\n") + c.line + "\n";
        EXPECT_FALSE(sim::ParseScenario(text, "t.scenario", errors).has_value());
        // Exactly one message for each bad line: the parser does not go on to report what follows
        // the first mistake in it.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], std::string("t.scenario:2: ") + c.message);
    }
    // Faults for every operation name the radio has, and none other.
    std::vector<std::string> errors;
    EXPECT_FALSE(sim::ParseScenario("1 pistol fault Connect\n", "t.scenario", errors));
    ASSERT_EQ(errors.size(), 1u);
    // Only parts of this message are compared: the word that was refused, and one operation name
    // to show that the accepted names are listed.
    EXPECT_NE(errors[0].find("got 'Connect'"), std::string::npos);
    EXPECT_NE(errors[0].find("FromBluetoothAddress"), std::string::npos);
}

TEST(ScenarioFile, AllBadLinesOfAFileAreReportedTogether) {
    const char* text =
        "0 pistol advertise\n"
        "1 pistol trigger\n"
        "1.5 pistol reload\n"
        "# fine\n"
        "2 end\n"
        "3 pistol trigger\n";
    std::vector<std::string> errors;
    EXPECT_FALSE(sim::ParseScenario(text, "demo.scenario", errors).has_value());
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].rfind("demo.scenario:3: expected a pistol action", 0), 0u) << errors[0];
    EXPECT_EQ(errors[1], "demo.scenario:6: expected nothing after 'end' on line 5, got '3'");

    // Emptied so that the comparison below sees only the message from LoadScenario. It has no line
    // number because no line was read.
    errors.clear();
    EXPECT_FALSE(sim::LoadScenario("/nonexistent/x.scenario", errors).has_value());
    EXPECT_EQ(errors, std::vector<std::string>{"/nonexistent/x.scenario: cannot be read"});
}

// The pistol's pose as the simulator reports it to clients of its runtime: the right controller's
// pose turned by -30 degrees about the controller's own X axis and moved 0.25 m along its own +Z.
TEST(SimulatedPoses, ThePistolIsReportedWhereTheDriverPutsIt) {
    // Position in metres, then yaw, pitch and roll in degrees. The first row has no rotation, so
    // the pistol simply lands at z = -0.35 + 0.25 = -0.10; the others combine all three angles.
    const sim::Placement placements[] = {
        {{0.25, 1.1, -0.35}, 0.0, 0.0, 0.0},
        {{-0.4, 1.3, 0.2}, 35.0, -20.0, 10.0},
        {{0.0, 0.9, -0.6}, -120.0, 60.0, -75.0},
    };
    for (const sim::Placement& placement : placements) {
        SCOPED_TRACE(placement.yaw);
        const vr::TrackedDevicePose_t controller = sim::PoseAt(placement);
        // ConvertPose turns the controller's pose into the driver's form for the pistol, and
        // TrackedPoseOf turns that into the pose a client reads, so an error in either one shows
        // here.
        const vr::TrackedDevicePose_t pistol = sim::TrackedPoseOf(ConvertPose(controller));

        double yaw, pitch, roll;
        // Recovers the angles from the matrix and so checks PoseAt and AnglesOf against each
        // other. The yaw of -120 comes back only if the quadrant is right; 60 has the same
        // tangent.
        sim::AnglesOf(controller.mDeviceToAbsoluteTracking, yaw, pitch, roll);
        EXPECT_NEAR(yaw, placement.yaw, 1e-4);
        EXPECT_NEAR(pitch, placement.pitch, 1e-4);
        EXPECT_NEAR(roll, placement.roll, 1e-4);

        const auto& c = controller.mDeviceToAbsoluteTracking.m;
        const auto& p = pistol.mDeviceToAbsoluteTracking.m;
        // pi / 6 is 30 degrees, so cosine is about 0.866 and sine is -0.5.
        const double cosine = std::cos(-std::numbers::pi / 6.0),
                     sine = std::sin(-std::numbers::pi / 6.0);
        // Rx(-30 degrees), then the offset along the controller's own +Z.
        const double mount[3][3] = {{1, 0, 0}, {0, cosine, -sine}, {0, sine, cosine}};
        for (int row = 0; row < 3; ++row) {
            for (int column = 0; column < 3; ++column) {
                double expected = 0.0;
                for (int k = 0; k < 3; ++k) {
                    // The mount stands on the right of the product, which turns about the
                    // controller's own X axis. With the factors swapped, the turn would be about
                    // the room's X axis and only the unrotated row would still agree.
                    expected += c[row][k] * mount[k][column];
                }
                EXPECT_NEAR(p[row][column], expected, 1e-5) << row << "," << column;
            }
            // Column 2 of the controller's matrix is its own Z axis in room coordinates. The
            // offset follows the controller's axis and not the pistol's, so the -30 degree tilt
            // does not change where the pistol sits.
            EXPECT_NEAR(p[row][3], c[row][3] + 0.25 * c[row][2], 1e-5) << row;
        }
        EXPECT_TRUE(pistol.bPoseIsValid);
        EXPECT_TRUE(pistol.bDeviceIsConnected);
        EXPECT_EQ(pistol.eTrackingResult, vr::TrackingResult_Running_OK);
    }
}

}  // namespace
