// The driver's pose relay, a child process of the session: when it starts, how fast it asks the
// runtime for poses, and how it ends, during the session or at deactivation.
#pragma once

#include <cstdint>
#include <string>

#include "sim/runtime/runtime_state.h"
#include "sim/vrserver/session_clock.h"
#include "sim/vrserver/session_trace.h"

namespace sim::detail {

class RelayWatch {
public:
    RelayWatch(TraceWriter& trace, const SessionClock& clock) : trace_(trace), clock_(clock) {}

    // Looks for the relay, its pose queries and its end; at most every tenth of a second unless
    // forced.
    void Watch(Clock::time_point now, const RuntimeState& runtime, bool force = false);
    // Follows a line of the driver's log about the relay.
    void Read(const std::string& text, const RuntimeState& runtime);
    // Kills the relay when it runs; false when there is none.
    bool Kill(Clock::time_point now, const RuntimeState& runtime);
    // After the driver's devices were deactivated: how the relay that ran before (`wasRunning`)
    // ended.
    void Deactivated(bool wasRunning);

    bool Running() const { return running_; }
    uint32_t Id() const { return id_; }
    const std::string& Exit() const { return exit_; }
    // Running with its rate, ended and how, or not started.
    std::string Describe() const;

private:
    TraceWriter& trace_;
    const SessionClock& clock_;
    uint32_t id_ = 0;
    bool running_ = false;
    bool ended_ = false;
    std::string exit_;  // how it ended
    uint64_t lastQueries_ = 0;
    double passesPerSecond_ = 0.0;
    Clock::time_point lastRate_{};
    bool terminated_ = false;  // the driver said so
    Clock::time_point nextCheck_{};
};

}  // namespace sim::detail
