// The scenario player and the simulated devices: the headset and the two controllers on the
// runtime and their motion, the pistol on the simulated radio, and the scenario's actions, each
// run at its time plus a random offset within a frame, with waits for the link that hold the
// scenario's clock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/radio/sim_radio.h"
#include "sim/runtime/runtime_state.h"
#include "sim/vrserver/scenario.h"
#include "sim/vrserver/session.h"
#include "sim/vrserver/session_clock.h"
#include "sim/vrserver/session_inputs.h"
#include "sim/vrserver/session_link.h"
#include "sim/vrserver/session_relay.h"
#include "sim/vrserver/session_trace.h"

namespace sim::detail {

// A simulated tracked device.
struct Tracker {
    SimulatedDevice which = SimulatedDevice::Headset;
    vr::ETrackedDeviceClass deviceClass = vr::TrackedDeviceClass_Invalid;
    vr::ETrackedControllerRole role = vr::TrackedControllerRole_Invalid;
    bool connected = true;
    bool changed = true;  // a pose the trace has not had yet
    std::optional<Path> path;
    double pathStart = 0.0;
    vr::TrackedDevicePose_t pose{};
};

class ScenarioPlayer {
public:
    ScenarioPlayer(const SessionOptions& options, TraceWriter& trace, const SessionClock& clock,
                   Radio& radio, const LinkTracker& link, RelayWatch& relay, PistolInputs& inputs);

    // Drives the actions' offsets; given (--seed) or drawn.
    uint32_t Seed() const { return seed_; }

    // Puts the simulated devices on the runtime, at rest or on their default paths.
    void Publish(RuntimeState& runtime);
    // When the next scenario action is due; none while waiting or when all have run.
    std::optional<Clock::time_point> NextActionDue() const;
    // Ends a wait that is met or timed out, and runs the actions that are due.
    void Run(Clock::time_point now, RuntimeState& runtime);
    // Once a frame: the devices' motion (to the runtime and the trace), the pistol's advertising.
    void MoveTrackers(Clock::time_point now, RuntimeState& runtime);
    void Advertise(Clock::time_point now);
    // At the end: the pistol stops advertising, then its peripherals leave the radio.
    void StopAdvertising() { pistol_.advertising = false; }
    void RemovePeripherals();

    // Empty until the scenario's end action ran.
    const std::string& EndedBy() const { return endedBy_; }

    // For the status: where the scenario is, the pistol on the air, the right controller.
    std::string Progress(Clock::time_point now) const;
    std::string PistolOnAir() const;
    bool RadioOn() const { return radioOn_; }
    const Tracker& Right() const {
        return trackers_[static_cast<std::size_t>(SimulatedDevice::Right)];
    }

    int ActionsRun() const { return actionsRun_; }
    int WaitsMet() const { return waitsMet_; }
    int WaitsTimedOut() const { return waitsTimedOut_; }

private:
    struct PistolState {
        bool present = false;
        std::string name;
        uint64_t address = 0;
        bool advertising = false;
        Clock::time_point nextAdvertisement{};
        std::vector<uint64_t> addresses;  // every peripheral put on the air
    };

    void Execute(const Action& action, Clock::time_point now, RuntimeState& runtime);
    double ScenarioSeconds(Clock::time_point now) const {
        double waited = waitedSeconds_;
        if (waiting_) {
            waited += clock_.Seconds(now) - clock_.Seconds(waitStart_);
        }
        return clock_.Seconds(now) - waited;
    }

    const SessionOptions& options_;
    TraceWriter& trace_;
    const SessionClock& clock_;
    Radio& radio_;
    const LinkTracker& link_;
    RelayWatch& relay_;
    PistolInputs& inputs_;

    std::array<Tracker, kSimulatedDeviceCount> trackers_{};
    PistolState pistol_;
    bool radioOn_ = true;  // the scenario's radio off / on

    // Written to the trace and the summary so that a run can be replayed.
    const uint32_t seed_;
    std::vector<double> offsets_;  // seconds after its time that each action runs
    std::size_t nextAction_ = 0;
    bool waiting_ = false;
    const Action* waitAction_ = nullptr;
    Clock::time_point waitStart_{};
    double waitedSeconds_ = 0.0;
    int waitsMet_ = 0;
    int waitsTimedOut_ = 0;
    int actionsRun_ = 0;
    std::string endedBy_;
};

}  // namespace sim::detail
