// The summary of a session at its end: one event for the trace, and the lines printed below the
// last status.
#pragma once

#include <string>
#include <vector>

#include "sim/vrserver/session.h"
#include "sim/vrserver/session_clock.h"
#include "sim/vrserver/session_inputs.h"
#include "sim/vrserver/session_link.h"
#include "sim/vrserver/session_relay.h"
#include "sim/vrserver/session_scenario.h"

namespace sim::detail {

class Summary {
public:
    // The session as it is now, ended by `endedBy`.
    Summary(const SessionOptions& options, const std::string& endedBy, const SessionClock& clock,
            const PistolInputs& inputs, const LinkTracker& link, const RelayWatch& relay,
            const ScenarioPlayer& player);

    Json Event() const;
    std::vector<std::string> Lines() const;

private:
    const SessionOptions& options_;
    const std::string& endedBy_;
    const SessionClock& clock_;
    const PistolInputs& inputs_;
    const LinkTracker& link_;
    const RelayWatch& relay_;
    const ScenarioPlayer& player_;
    double seconds_ = 0.0;
    std::size_t latencies_ = 0;
    double median_ = 0.0;   // milliseconds
    double maximum_ = 0.0;  // milliseconds
};

}  // namespace sim::detail
