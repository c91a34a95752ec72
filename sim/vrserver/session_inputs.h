// The pistol's inputs as the driver updates them: each button's state and its presses and
// releases, the fire trigger's value, and the latency from a notification the scenario sent to
// the press the driver made of it.
#pragma once

#include <array>
#include <vector>

#include "sim/host/driver_host.h"
#include "sim/vrserver/scenario.h"
#include "sim/vrserver/session_trace.h"

namespace sim::detail {

class PistolInputs {
public:
    explicit PistolInputs(TraceWriter& trace) : trace_(trace) {}

    // A boolean or scalar update of the driver's; goes to the trace and scrolls.
    void Read(const HostCall& call);
    // A notification for `button` went on the air at `time`.
    void Notified(Button button, Clock::time_point time);

    bool Down(int button) const { return buttons_[Slot(button)].down; }
    int Presses(int button) const { return buttons_[Slot(button)].presses; }
    int Releases(int button) const { return buttons_[Slot(button)].releases; }
    double FireValue() const { return fireValue_; }
    // Notification to press, in milliseconds, in the order of the presses.
    const std::vector<double>& Latencies() const { return latencies_; }

private:
    struct ButtonState {
        bool down = false;
        int presses = 0;
        int releases = 0;
        std::vector<Clock::time_point> notifications;  // sent, not yet seen as a press
    };

    static std::size_t Slot(int button) { return static_cast<std::size_t>(button); }

    TraceWriter& trace_;
    std::array<ButtonState, kButtonCount> buttons_{};
    double fireValue_ = 0.0;
    std::vector<double> latencies_;  // milliseconds
};

}  // namespace sim::detail
