// The BLE link as the driver's log tells it (and, for a scan the driver starts again without a
// line, as the radio shows it): its state, the connections made and the links lost.
#pragma once

#include <string>

#include "sim/host/driver_host.h"
#include "sim/radio/sim_radio.h"
#include "sim/vrserver/session_clock.h"
#include "sim/vrserver/session_trace.h"

namespace sim::detail {

enum class LinkState {
    Off,
    Starting,
    Scanning,
    ScanStopped,
    Found,
    Connecting,
    Connected,
    Lost,
    Failed
};

const char* LinkStateName(LinkState state);

class LinkTracker {
public:
    LinkTracker(TraceWriter& trace, const SessionClock& clock) : trace_(trace), clock_(clock) {}

    // Follows a line of the driver's log; a change of state goes to the trace.
    void Read(const HostCall& call);
    // A scan the driver started again without a line (after failures it stays quiet) is seen on
    // the radio.
    void WatchRadio(const Radio& radio, Clock::time_point now);
    // The session stopped: the state now is the one at the end.
    void Ended() { atEnd_ = state_; }
    // The driver's BLE thread ended with the deactivation.
    void DriverGone() { state_ = LinkState::Off; }

    LinkState State() const { return state_; }
    LinkState AtEnd() const { return atEnd_; }
    int Connections() const { return connections_; }
    int Losses() const { return losses_; }

private:
    TraceWriter& trace_;
    const SessionClock& clock_;
    LinkState state_ = LinkState::Off;
    LinkState atEnd_ = LinkState::Off;  // when the session stopped, before deactivation
    int connections_ = 0;
    int losses_ = 0;
};

}  // namespace sim::detail
