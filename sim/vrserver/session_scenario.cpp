/*
 * Plays a list of timed actions against the simulated radio, the runtime and the relay, and keeps
 * the tracked devices moving. Publish sets the devices up; after that Run settles a pending wait
 * and executes the actions that are due, while MoveTrackers and Advertise do the repeated work
 * from the state the actions left in trackers_ and pistol_. The place in the list is nextAction_,
 * and time spent waiting for the link is added to the due time of whatever follows. The end action
 * fills endedBy_, after which no further action falls due.
 */
#include "sim/vrserver/session_scenario.h"

#include <algorithm>
#include <random>

#include "ble/api/ble_api.h"
#include "platform/text.h"
#include "sim/pistol/pistol_peripheral.h"
#include "sim/vrserver/motion.h"

namespace sim::detail {

namespace {

constexpr auto kAdvertisingInterval = std::chrono::milliseconds(100);

}  // namespace

ScenarioPlayer::ScenarioPlayer(const SessionOptions& options, TraceWriter& trace,
                               const SessionClock& clock, Radio& radio, const LinkTracker& link,
                               RelayWatch& relay, PistolInputs& inputs)
    : options_(options),
      trace_(trace),
      clock_(clock),
      radio_(radio),
      link_(link),
      relay_(relay),
      inputs_(inputs),
      seed_(options.seed ? *options.seed : std::random_device{}()) {
    // Each action runs up to a frame period after its time, at random: scenario times are round
    // numbers, often whole numbers of frames apart, and would otherwise all fall at the same point
    // of a frame, where a real accessory's notifications fall anywhere.
    if (options_.scenario) {
        // One offset is drawn per action, in list order, so offsets_ and the actions share an
        // index. The same seed with the same rate and number of actions draws the same offsets
        // again. At a rate of 100 each lies between 0 and 10 ms.
        std::mt19937 random{seed_};
        std::uniform_real_distribution<double> withinFrame(0.0, 1.0 / options_.rate);
        for (std::size_t i = 0; i < options_.scenario->actions.size(); ++i) {
            offsets_.push_back(withinFrame(random));
        }
    }
}

// The loop index serves as SimulatedDevice value, trackers_ slot and runtime device index at once,
// so both tables must stay in the order of that enum. pathStart keeps its 0.0 here, which makes a
// default path run from the session clock's zero; a device without one stands at its home
// placement.
void ScenarioPlayer::Publish(RuntimeState& runtime) {
    const vr::ETrackedDeviceClass classes[kSimulatedDeviceCount] = {
        vr::TrackedDeviceClass_HMD, vr::TrackedDeviceClass_Controller,
        vr::TrackedDeviceClass_Controller};
    const vr::ETrackedControllerRole roles[kSimulatedDeviceCount] = {
        vr::TrackedControllerRole_Invalid, vr::TrackedControllerRole_LeftHand,
        vr::TrackedControllerRole_RightHand};
    for (int i = 0; i < kSimulatedDeviceCount; ++i) {
        Tracker& tracker = trackers_[static_cast<std::size_t>(i)];
        tracker.which = static_cast<SimulatedDevice>(i);
        tracker.deviceClass = classes[i];
        tracker.role = roles[i];
        tracker.path = DefaultPath(tracker.which);
        tracker.pose =
            tracker.path ? PoseOnPath(*tracker.path, 0.0) : PoseAt(HomePlacement(tracker.which));
        runtime.SetDevice(static_cast<uint32_t>(i), tracker.deviceClass, tracker.role,
                          tracker.pose);
    }
}

// The due point is the action's own time plus all finished waits plus its offset: a time of 2.0 s,
// 1.5 s waited and an offset of 0.004 s give 3.504 s after the start. Run relies on the empty
// result during a wait or after the end action to leave its loop.
std::optional<Clock::time_point> ScenarioPlayer::NextActionDue() const {
    if (!options_.scenario || waiting_ || !endedBy_.empty() ||
        nextAction_ >= options_.scenario->actions.size()) {
        return std::nullopt;
    }
    const double seconds =
        options_.scenario->actions[nextAction_].time + waitedSeconds_ + offsets_[nextAction_];
    // Rounding up to the clock's tick keeps an action from falling due a fraction of a tick early.
    return clock_.StartTime() +
           std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(seconds));
}

void ScenarioPlayer::Run(Clock::time_point now, RuntimeState& runtime) {
    if (!options_.scenario) {
        return;
    }
    const std::vector<Action>& actions = options_.scenario->actions;
    if (waiting_) {
        const double waited = clock_.Seconds(now) - clock_.Seconds(waitStart_);
        const bool met = link_.State() == LinkState::Connected;
        // A link found up in the same pass in which the timeout expires still counts as met.
        if (met || waited >= waitAction_->timeout) {
            waiting_ = false;
            // The measured wait is added, not the timeout, and it shifts everything after it. A
            // wait begun at 3.0 s and met at 4.2 s adds 1.2, so an action timed at 5.0 s runs at
            // 6.2 s plus its offset.
            waitedSeconds_ += waited;
            (met ? waitsMet_ : waitsTimedOut_) += 1;
            trace_.Emit(
                {{"event", "wait"}, {"line", waitAction_->line}, {"met", met}, {"waited", waited}},
                now, clock_.Frame(), "scene",
                met ? Format("the link is up after %.2f s of waiting", waited)
                    : Format("gave up waiting for the link after %.1f s (line %d)", waited,
                             waitAction_->line));
            // Execute left nextAction_ on the wait itself, so it is stepped over here; the loop
            // below may then run further actions in the same pass.
            ++nextAction_;
        }
    }
    // The due time is worked out anew after each action, because Execute may start a wait or end
    // the scenario, and either must stop the loop. Actions keep their list order: with equal times
    // and offsets of 9 ms and 2 ms, the second still waits for the first.
    for (std::optional<Clock::time_point> due = NextActionDue(); due && now >= *due;
         due = NextActionDue()) {
        const Action& action = actions[nextAction_];
        Execute(action, now, runtime);
        if (!waiting_) {
            ++nextAction_;
        }
    }
}

void ScenarioPlayer::Execute(const Action& action, Clock::time_point now, RuntimeState& runtime) {
    // Counts an action even when it finds no pistol or relay to act on, and a wait as soon as it
    // is reached.
    ++actionsRun_;
    Json event = {{"event", "action"},
                  {"line", action.line},
                  {"action", action.text},
                  {"scenario_time", action.time}};
    std::string note;
    switch (action.kind) {
        case ActionKind::PistolAdvertise: {
            // A peripheral is built only for a first appearance or a changed name or address;
            // otherwise the action just resumes advertising with the one already on the radio.
            if (!pistol_.present || pistol_.address != action.address ||
                pistol_.name != action.name) {
                Peripheral pistol = PistolPeripheral(action.address);
                pistol.name = platform::Utf8ToUtf16(action.name);
                radio_.AddPeripheral(pistol);
                if (std::find(pistol_.addresses.begin(), pistol_.addresses.end(), action.address) ==
                    pistol_.addresses.end()) {
                    // Earlier addresses stay in the list, each once, so that RemovePeripherals can
                    // take out all of them and not just the current one.
                    pistol_.addresses.push_back(action.address);
                }
            }
            pistol_.present = true;
            pistol_.name = action.name;
            pistol_.address = action.address;
            pistol_.advertising = true;
            // Makes the next call of Advertise send at once instead of after an interval.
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
            event["link"] = LinkStateName(link_.State());
            if (action.button != Button::None) {
                event["button"] = ButtonName(action.button);
            }
            if (!pistol_.present) {
                note = " (no pistol on the air)";
                break;
            }
            // A link that is not up only adds a note to the trace; the notification is still
            // handed to the radio.
            if (link_.State() != LinkState::Connected) {
                note = Format(" (the link is %s)", LinkStateName(link_.State()));
            }
            if (action.button != Button::None) {
                // The clock is read afresh, just before the radio is called, because `now` was
                // taken by the caller and may already be older.
                inputs_.Notified(action.button, Clock::now());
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
            // Without this, MoveTrackers would overwrite the fixed pose with the path's on its
            // next call.
            tracker.path.reset();
            tracker.pose = PoseAt(action.placement);
            tracker.changed = true;
            // For a disconnected device the pose is only stored; DeviceConnect publishes it later.
            if (tracker.connected) {
                runtime.SetPose(static_cast<uint32_t>(action.device), tracker.pose);
            }
            break;
        }
        case ActionKind::DevicePath: {
            Tracker& tracker = trackers_[static_cast<std::size_t>(action.device)];
            tracker.path = action.path;
            tracker.pathStart = clock_.Seconds(now);
            break;
        }
        case ActionKind::DeviceRole: {
            Tracker& tracker = trackers_[static_cast<std::size_t>(action.device)];
            tracker.role = action.role;
            runtime.SetRole(static_cast<uint32_t>(action.device), action.role);
            event["role"] = static_cast<int>(action.role);
            break;
        }
        case ActionKind::DeviceDisconnect: {
            Tracker& tracker = trackers_[static_cast<std::size_t>(action.device)];
            tracker.connected = false;
            tracker.changed = true;
            // Only the runtime gets the disconnected pose. tracker.pose keeps the last real one,
            // for DeviceConnect to restore.
            runtime.SetPose(static_cast<uint32_t>(action.device), DisconnectedPose());
            break;
        }
        case ActionKind::DeviceConnect: {
            Tracker& tracker = trackers_[static_cast<std::size_t>(action.device)];
            tracker.connected = true;
            tracker.changed = true;
            runtime.SetPose(static_cast<uint32_t>(action.device), tracker.pose);
            break;
        }
        case ActionKind::RelayKill:
            if (relay_.Kill(now, runtime)) {
                event["pid"] = relay_.Id();
            } else {
                note = " (no relay running)";
            }
            break;
        case ActionKind::WaitConnected:
            if (link_.State() != LinkState::Connected) {
                waiting_ = true;
                // Points into the scenario's own list, which must therefore stay unchanged until
                // the wait ends.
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
    trace_.Emit(event, now, clock_.Frame(), "scene", action.text + note);
}

void ScenarioPlayer::MoveTrackers(Clock::time_point now, RuntimeState& runtime) {
    Json poses = Json::object();
    for (std::size_t i = 0; i < trackers_.size(); ++i) {
        Tracker& tracker = trackers_[i];
        if (tracker.connected && tracker.path) {
            // Path time is session time since pathStart, so neither a wait nor a disconnection
            // pauses it: a path begun at 4 s, disconnected at 6 s and connected again at 10 s goes
            // on from its position at 6 s.
            tracker.pose = PoseOnPath(*tracker.path, clock_.Seconds(now) - tracker.pathStart);
            runtime.SetPose(static_cast<uint32_t>(i), tracker.pose);
            tracker.changed = true;
        }
        if (tracker.changed) {
            poses[DeviceName(tracker.which)] =
                PoseJson(tracker.connected ? tracker.pose : DisconnectedPose());
            // Cleared whether or not the trace is open, so a device at rest is reported once per
            // change and not on each call.
            tracker.changed = false;
        }
    }
    if (trace_.IsOpen() && !poses.empty()) {
        trace_.Emit({{"event", "tracking"}, {"devices", poses}}, now, clock_.Frame(), "", "");
    }
}

void ScenarioPlayer::Advertise(Clock::time_point now) {
    if (!pistol_.present || !pistol_.advertising || now < pistol_.nextAdvertisement) {
        return;
    }
    radio_.Advertise(pistol_.address);
    // Counted from the actual sending, so a late call moves the schedule and causes no burst: due
    // at 100 ms but sent at 107 ms, the next is due at 207 ms.
    pistol_.nextAdvertisement = now + kAdvertisingInterval;
}

void ScenarioPlayer::RemovePeripherals() {
    for (uint64_t address : pistol_.addresses) {
        radio_.RemovePeripheral(address);
    }
}

// A scenario without a file name is reported like none at all. The times shown are scenario times,
// with waits taken out and without the random offset, so they compare directly with the times in
// the list.
std::string ScenarioPlayer::Progress(Clock::time_point now) const {
    std::string scenario = "none: runs until Ctrl-C";
    if (options_.scenario && !options_.scenario->fileName.empty()) {
        const std::vector<Action>& actions = options_.scenario->actions;
        if (waiting_) {
            scenario =
                Format("waiting for the link (%.1f s of %.0f s)",
                       clock_.Seconds(now) - clock_.Seconds(waitStart_), waitAction_->timeout);
        } else if (nextAction_ < actions.size()) {
            const Action& next = actions[nextAction_];
            scenario = Format("at %.1f s, next %.1f s: %s (line %d)", ScenarioSeconds(now),
                              next.time, next.text.c_str(), next.line);
        } else {
            scenario = Format("at %.1f s, all actions done", ScenarioSeconds(now));
        }
    }
    return scenario;
}

std::string ScenarioPlayer::PistolOnAir() const {
    return pistol_.present ? Format("%s %s, %s", pistol_.name.c_str(),
                                    trovalin::ble::AddressText(pistol_.address).c_str(),
                                    pistol_.advertising ? "advertising" : "silent")
                           : std::string("not on the air");
}

}  // namespace sim::detail
