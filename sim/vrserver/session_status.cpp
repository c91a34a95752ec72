/*
 * Gathers the state of the clock, link, relay, pistol, inputs and scenario into text for the
 * console. Show reads the other objects through const references and changes only the view and its
 * own next due time. It collects what both forms need, then either writes a single line and
 * returns, or goes on to build the block for a live terminal. Begin has to come before the first
 * Show if the plain form is to hold back its first line.
 */
#include "sim/vrserver/session_status.h"

#include <string>
#include <vector>

#include "platform/console.h"
#include "sim/vrserver/motion.h"

namespace sim::detail {

namespace {

constexpr auto kLiveStatusInterval = std::chrono::milliseconds(200);
constexpr auto kPlainStatusInterval = std::chrono::seconds(5);

// The fourth column of the 3x4 matrix holds the position, the first three the rotation from which
// AnglesOf fills the angles.
std::string PlaceText(const vr::HmdMatrix34_t& matrix) {
    double yaw, pitch, roll;
    AnglesOf(matrix, yaw, pitch, roll);
    return Format("x %+.3f y %+.3f z %+.3f  yaw %+6.1f pitch %+6.1f roll %+6.1f", matrix.m[0][3],
                  matrix.m[1][3], matrix.m[2][3], yaw, pitch, roll);
}

}  // namespace

void StatusView::Begin(Clock::time_point first) {
    // A live view leaves next_ at its default, the clock's epoch, so its first Show draws without
    // delay.
    if (!view_.Live()) {
        next_ = first + kPlainStatusInterval;
    }
}

void StatusView::Show(Clock::time_point now, bool force) {
    if (!force && now < next_) {
        return;
    }
    // A forced call restarts the interval too. In a live view, showing at 1.000 s sets 1.200 s; a
    // call at 1.195 s is dropped, and one at 1.206 s draws and sets 1.406 s.
    next_ =
        now + (view_.Live() ? std::chrono::duration_cast<Clock::duration>(kLiveStatusInterval)
                            : std::chrono::duration_cast<Clock::duration>(kPlainStatusInterval));
    const Tracker& right = player_.Right();
    const HostedDevice* pistolDevice = devices_.First();
    std::string relay = relay_.Describe();
    std::string pistolPose = "no pose published yet";
    // A missing device and a device that has not published share the default text. A pose flagged
    // invalid is still printed, with a mark, so that its numbers can be seen.
    if (pistolDevice != nullptr && pistolDevice->hasPose) {
        const vr::TrackedDevicePose_t pose = TrackedPoseOf(pistolDevice->pose);
        pistolPose = PlaceText(pose.mDeviceToAbsoluteTracking) +
                     (pistolDevice->pose.poseIsValid ? "" : "  (not valid)");
    }
    std::string rightPose = right.connected ? PlaceText(right.pose.mDeviceToAbsoluteTracking)
                                            : std::string("disconnected");
    const uint64_t frame = clock_.Frame();
    const LinkState link = link_.State();
    const bool radioOn = player_.RadioOn();
    if (view_.Live()) {
        view_.SetColumns(platform::TerminalColumns());  // the terminal may have been resized
    } else {
        view_.Line(Format("%8.3f %6llu  %-6s %.1f Hz, link %s%s, relay %s; right %s; pistol %s",
                          clock_.Seconds(now), static_cast<unsigned long long>(frame), "status",
                          clock_.MeasuredRate(), LinkStateName(link), radioOn ? "" : " (radio off)",
                          relay.c_str(), rightPose.c_str(), pistolPose.c_str()));
        return;
    }
    const std::string scenario = player_.Progress(now);
    auto key = [](bool down) { return down ? "[#]" : "[ ]"; };
    const std::string pistolAir = player_.PistolOnAir();
    const int connections = link_.Connections();
    // Down and Presses take 0, 1 and 2 for fire, eject_mag and load_mag, so the arguments must
    // keep the order of the labels. Format works printf-style: a changed placeholder needs its
    // argument changed with it, hence the casts to unsigned long long for %llu.
    std::vector<std::string> lines = {
        Format("\x1b[1mvrserver\x1b[0m  %.1f s  frame %llu  %.1f Hz (of %g)  %llu skipped",
               clock_.Seconds(now), static_cast<unsigned long long>(frame), clock_.MeasuredRate(),
               options_.rate, static_cast<unsigned long long>(clock_.Skipped())),
        Format("  BLE link   %-18s pistol %s, %d connection%s%s", LinkStateName(link),
               pistolAir.c_str(), connections, connections == 1 ? "" : "s",
               radioOn ? "" : "; radio off"),
        Format("  inputs     fire %s %.2f   eject_mag %s   load_mag %s      presses %d / %d / %d",
               key(inputs_.Down(0)), inputs_.FireValue(), key(inputs_.Down(1)),
               key(inputs_.Down(2)), inputs_.Presses(0), inputs_.Presses(1), inputs_.Presses(2)),
        Format("  right      %s  (%s)", rightPose.c_str(), RoleName(right.role)),
        Format("  pistol     %s", pistolPose.c_str()),
        Format("  relay      %s", relay.c_str()),
        Format("  scenario   %s", scenario.c_str()),
    };
    // The escapes of the first line take no room on the screen.
    view_.Status(std::move(lines));
}

}  // namespace sim::detail
