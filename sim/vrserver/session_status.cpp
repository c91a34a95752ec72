#include "sim/vrserver/session_internal.h"

#include "ble/api/ble_api.h"
#include "platform/console.h"
#include "sim/vrserver/motion.h"

namespace sim::detail {

namespace {

constexpr auto kLiveStatusInterval = std::chrono::milliseconds(200);

std::string PlaceText(const vr::HmdMatrix34_t& matrix) {
    double yaw, pitch, roll;
    AnglesOf(matrix, yaw, pitch, roll);
    return Format("x %+.3f y %+.3f z %+.3f  yaw %+6.1f pitch %+6.1f roll %+6.1f", matrix.m[0][3],
                  matrix.m[1][3], matrix.m[2][3], yaw, pitch, roll);
}

}  // namespace

void Session::ShowStatus(Clock::time_point now, bool force) {
    if (!force && now < nextStatus_) {
        return;
    }
    nextStatus_ =
        now + (view_.Live() ? std::chrono::duration_cast<Clock::duration>(kLiveStatusInterval)
                            : std::chrono::duration_cast<Clock::duration>(kPlainStatusInterval));
    const Tracker& right = trackers_[static_cast<std::size_t>(SimulatedDevice::Right)];
    const HostedDevice* pistolDevice = devices_.empty() ? nullptr : &devices_.front();
    std::string relay =
        relay_.running ? Format("running, pid %u, %.0f passes/s", relay_.id, relay_.passesPerSecond)
        : relay_.ended ? "ended: " + relay_.exit
                       : std::string("not started");
    std::string pistolPose = "no pose published yet";
    if (pistolDevice != nullptr && pistolDevice->hasPose) {
        const vr::TrackedDevicePose_t pose = TrackedPoseOf(pistolDevice->pose);
        pistolPose = PlaceText(pose.mDeviceToAbsoluteTracking) +
                     (pistolDevice->pose.poseIsValid ? "" : "  (not valid)");
    }
    std::string rightPose = right.connected ? PlaceText(right.pose.mDeviceToAbsoluteTracking)
                                            : std::string("disconnected");
    if (view_.Live()) {
        view_.SetColumns(platform::TerminalColumns());  // the terminal may have been resized
    } else {
        view_.Line(Format("%8.3f %6llu  %-6s %.1f Hz, link %s%s, relay %s; right %s; pistol %s",
                          Seconds(now), static_cast<unsigned long long>(frame_), "status",
                          measuredRate_, LinkStateName(link_), radioOn_ ? "" : " (radio off)",
                          relay.c_str(), rightPose.c_str(), pistolPose.c_str()));
        return;
    }
    std::string scenario = "none: runs until Ctrl-C";
    if (options_.scenario && !options_.scenario->fileName.empty()) {
        const std::vector<Action>& actions = options_.scenario->actions;
        if (waiting_) {
            scenario = Format("waiting for the link (%.1f s of %.0f s)",
                              Seconds(now) - Seconds(waitStart_), waitAction_->timeout);
        } else if (nextAction_ < actions.size()) {
            const Action& next = actions[nextAction_];
            scenario = Format("at %.1f s, next %.1f s: %s (line %d)", ScenarioSeconds(now),
                              next.time, next.text.c_str(), next.line);
        } else {
            scenario = Format("at %.1f s, all actions done", ScenarioSeconds(now));
        }
    }
    auto key = [](bool down) { return down ? "[#]" : "[ ]"; };
    const std::string pistolAir = pistol_.present
                                      ? Format("%s %s, %s", pistol_.name.c_str(),
                                               trovalin::ble::AddressText(pistol_.address).c_str(),
                                               pistol_.advertising ? "advertising" : "silent")
                                      : std::string("not on the air");
    std::vector<std::string> lines = {
        Format("\x1b[1mvrserver\x1b[0m  %.1f s  frame %llu  %.1f Hz (of %g)  %llu skipped",
               Seconds(now), static_cast<unsigned long long>(frame_), measuredRate_, options_.rate,
               static_cast<unsigned long long>(skippedFrames_)),
        Format("  BLE link   %-18s pistol %s, %d connection%s%s", LinkStateName(link_),
               pistolAir.c_str(), connections_, connections_ == 1 ? "" : "s",
               radioOn_ ? "" : "; radio off"),
        Format("  inputs     fire %s %.2f   eject_mag %s   load_mag %s      presses %d / %d / %d",
               key(buttons_[0].down), fireValue_, key(buttons_[1].down), key(buttons_[2].down),
               buttons_[0].presses, buttons_[1].presses, buttons_[2].presses),
        Format("  right      %s  (%s)", rightPose.c_str(), RoleName(right.role)),
        Format("  pistol     %s", pistolPose.c_str()),
        Format("  relay      %s", relay.c_str()),
        Format("  scenario   %s", scenario.c_str()),
    };
    // The escapes of the first line take no room on the screen.
    view_.Status(std::move(lines));
}

}  // namespace sim::detail
