#include "sim/vrserver/session_internal.h"

#include <algorithm>

#include "ble/api/ble_api.h"
#include "platform/child_processes.h"
#include "platform/text.h"
#include "sim/pistol/pistol_peripheral.h"
#include "sim/vrserver/motion.h"

namespace sim::detail {

namespace {

constexpr auto kAdvertisingInterval = std::chrono::milliseconds(100);

}  // namespace

std::optional<Clock::time_point> Session::NextActionDue() const {
    if (!options_.scenario || waiting_ || !endedBy_.empty() ||
        nextAction_ >= options_.scenario->actions.size()) {
        return std::nullopt;
    }
    const double seconds =
        options_.scenario->actions[nextAction_].time + waitedSeconds_ + offsets_[nextAction_];
    return start_ + std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(seconds));
}

void Session::RunScenario(Clock::time_point now) {
    if (!options_.scenario) {
        return;
    }
    const std::vector<Action>& actions = options_.scenario->actions;
    if (waiting_) {
        const double waited = Seconds(now) - Seconds(waitStart_);
        const bool met = link_ == LinkState::Connected;
        if (met || waited >= waitAction_->timeout) {
            waiting_ = false;
            waitedSeconds_ += waited;
            (met ? waitsMet_ : waitsTimedOut_) += 1;
            Emit({{"event", "wait"}, {"line", waitAction_->line}, {"met", met}, {"waited", waited}},
                 now, frame_, "scene",
                 met ? Format("the link is up after %.2f s of waiting", waited)
                     : Format("gave up waiting for the link after %.1f s (line %d)", waited,
                              waitAction_->line));
            ++nextAction_;
        }
    }
    for (std::optional<Clock::time_point> due = NextActionDue(); due && now >= *due;
         due = NextActionDue()) {
        const Action& action = actions[nextAction_];
        Execute(action, now);
        if (!waiting_) {
            ++nextAction_;
        }
    }
}

void Session::Execute(const Action& action, Clock::time_point now) {
    ++actionsRun_;
    Json event = {{"event", "action"},
                  {"line", action.line},
                  {"action", action.text},
                  {"scenario_time", action.time}};
    std::string note;
    switch (action.kind) {
        case ActionKind::PistolAdvertise: {
            if (!pistol_.present || pistol_.address != action.address ||
                pistol_.name != action.name) {
                Peripheral pistol = PistolPeripheral(action.address);
                pistol.name = platform::Utf8ToUtf16(action.name);
                radio_.AddPeripheral(pistol);
                if (std::find(pistol_.addresses.begin(), pistol_.addresses.end(), action.address) ==
                    pistol_.addresses.end()) {
                    pistol_.addresses.push_back(action.address);
                }
            }
            pistol_.present = true;
            pistol_.name = action.name;
            pistol_.address = action.address;
            pistol_.advertising = true;
            pistol_.nextAdvertisement = now;
            event["name"] = action.name;
            event["address"] = trovalin::ble::AddressText(action.address);
            break;
        }
        case ActionKind::PistolStopAdvertising:
            pistol_.advertising = false;
            break;
        case ActionKind::PistolNotify:
            event["bytes"] = action.bytes;
            event["link"] = LinkStateName(link_);
            if (action.button != Button::None) {
                event["button"] = ButtonName(action.button);
            }
            if (!pistol_.present) {
                note = " (no pistol on the air)";
                break;
            }
            if (link_ != LinkState::Connected) {
                note = Format(" (the link is %s)", LinkStateName(link_));
            }
            if (action.button != Button::None) {
                buttons_[static_cast<std::size_t>(action.button)].notifications.push_back(
                    Clock::now());
            }
            radio_.Notify(pistol_.address, action.bytes);
            break;
        case ActionKind::PistolLinkLoss:
            if (pistol_.present) {
                radio_.DropLink(pistol_.address);
            } else {
                note = " (no pistol on the air)";
            }
            break;
        case ActionKind::RadioOff:
            radio_.RadioOff();
            radioOn_ = false;
            break;
        case ActionKind::RadioOn:
            radio_.RadioOn();
            radioOn_ = true;
            break;
        case ActionKind::PistolFault:
            event["operation"] = OperationName(action.operation);
            event["times"] = action.times;
            event["skip"] = action.skip;
            radio_.FailNext(action.operation, action.times, action.skip);
            break;
        case ActionKind::DevicePose: {
            Tracker& tracker = trackers_[static_cast<std::size_t>(action.device)];
            tracker.path.reset();
            tracker.pose = PoseAt(action.placement);
            tracker.changed = true;
            if (tracker.connected) {
                runtime_->SetPose(static_cast<uint32_t>(action.device), tracker.pose);
            }
            break;
        }
        case ActionKind::DevicePath: {
            Tracker& tracker = trackers_[static_cast<std::size_t>(action.device)];
            tracker.path = action.path;
            tracker.pathStart = Seconds(now);
            break;
        }
        case ActionKind::DeviceRole: {
            Tracker& tracker = trackers_[static_cast<std::size_t>(action.device)];
            tracker.role = action.role;
            runtime_->SetRole(static_cast<uint32_t>(action.device), action.role);
            event["role"] = static_cast<int>(action.role);
            break;
        }
        case ActionKind::DeviceDisconnect: {
            Tracker& tracker = trackers_[static_cast<std::size_t>(action.device)];
            tracker.connected = false;
            tracker.changed = true;
            runtime_->SetPose(static_cast<uint32_t>(action.device), DisconnectedPose());
            break;
        }
        case ActionKind::DeviceConnect: {
            Tracker& tracker = trackers_[static_cast<std::size_t>(action.device)];
            tracker.connected = true;
            tracker.changed = true;
            runtime_->SetPose(static_cast<uint32_t>(action.device), tracker.pose);
            break;
        }
        case ActionKind::RelayKill:
            WatchRelay(now, true);
            if (relay_.running && platform::KillChildProcess(relay_.id)) {
                event["pid"] = relay_.id;
            } else {
                note = " (no relay running)";
            }
            break;
        case ActionKind::WaitConnected:
            if (link_ != LinkState::Connected) {
                waiting_ = true;
                waitAction_ = &action;
                waitStart_ = now;
            } else {
                ++waitsMet_;
                note = " (it is)";
            }
            break;
        case ActionKind::End:
            endedBy_ = Format("the scenario's end (line %d)", action.line);
            break;
    }
    Emit(event, now, frame_, "scene", action.text + note);
}

void Session::MoveTrackers(Clock::time_point now) {
    Json poses = Json::object();
    for (std::size_t i = 0; i < trackers_.size(); ++i) {
        Tracker& tracker = trackers_[i];
        if (tracker.connected && tracker.path) {
            tracker.pose = PoseOnPath(*tracker.path, Seconds(now) - tracker.pathStart);
            runtime_->SetPose(static_cast<uint32_t>(i), tracker.pose);
            tracker.changed = true;
        }
        if (tracker.changed) {
            poses[DeviceName(tracker.which)] =
                PoseJson(tracker.connected ? tracker.pose : DisconnectedPose());
            tracker.changed = false;
        }
    }
    if (trace_.is_open() && !poses.empty()) {
        Emit({{"event", "tracking"}, {"devices", poses}}, now, frame_, "", "");
    }
}

void Session::Advertise(Clock::time_point now) {
    if (!pistol_.present || !pistol_.advertising || now < pistol_.nextAdvertisement) {
        return;
    }
    radio_.Advertise(pistol_.address);
    pistol_.nextAdvertisement = now + kAdvertisingInterval;
}

}  // namespace sim::detail
