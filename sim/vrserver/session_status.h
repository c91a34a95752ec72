// The session's status: on a terminal a block below the lines that scroll, redrawn five times a
// second; otherwise a status line every five seconds.
#pragma once

#include "sim/vrserver/console_view.h"
#include "sim/vrserver/session.h"
#include "sim/vrserver/session_clock.h"
#include "sim/vrserver/session_devices.h"
#include "sim/vrserver/session_inputs.h"
#include "sim/vrserver/session_link.h"
#include "sim/vrserver/session_relay.h"
#include "sim/vrserver/session_scenario.h"

namespace sim::detail {

class StatusView {
public:
    StatusView(const SessionOptions& options, ConsoleView& view, const SessionClock& clock,
               const LinkTracker& link, const RelayWatch& relay, const HostedDevices& devices,
               const PistolInputs& inputs, const ScenarioPlayer& player)
        : options_(options),
          view_(view),
          clock_(clock),
          link_(link),
          relay_(relay),
          devices_(devices),
          inputs_(inputs),
          player_(player) {}

    // The frames begin at `first`: without a terminal the first status line comes one interval
    // later.
    void Begin(Clock::time_point first);
    // Shows the status when it is due, or now when forced.
    void Show(Clock::time_point now, bool force = false);

private:
    const SessionOptions& options_;
    ConsoleView& view_;
    const SessionClock& clock_;
    const LinkTracker& link_;
    const RelayWatch& relay_;
    const HostedDevices& devices_;
    const PistolInputs& inputs_;
    const ScenarioPlayer& player_;
    Clock::time_point next_{};
};

}  // namespace sim::detail
