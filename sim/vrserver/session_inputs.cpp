/*
 * Turns the driver's input updates into button states, press and release counts, and latencies
 * from notification to press. Notified stores the sending time under its button, and Read uses it
 * up at that button's next press, so a notification has to be recorded before the press it causes
 * is read. Neither takes a lock.
 */
#include "sim/vrserver/session_inputs.h"

#include <string>

namespace sim::detail {

namespace {

// Indexed by Button value, like buttons_; the orders must agree.
const char* const kInputPaths[kButtonCount] = {"/input/fire/click", "/input/eject_mag/click",
                                               "/input/load_mag/click"};
const char kFireValuePath[] = "/input/fire/value";

}  // namespace

void PistolInputs::Read(const HostCall& call) {
    Json event = {{"event", "input"}, {"path", call.text}};
    if (call.kind == CallKind::BooleanUpdate) {
        event["value"] = call.boolValue;
    } else {
        event["value"] = call.value;
    }
    std::string line;
    if (call.text == kFireValuePath) {
        fireValue_ = call.value;
    }
    // Only a boolean update on a listed path reaches a button; others are just traced.
    for (int i = 0; i < kButtonCount; ++i) {
        if (call.kind != CallKind::BooleanUpdate || call.text != kInputPaths[i]) {
            continue;
        }
        ButtonState& button = buttons_[static_cast<std::size_t>(i)];
        const char* name = ButtonName(static_cast<Button>(i));
        button.down = call.boolValue;
        if (call.boolValue) {
            ++button.presses;
            line = Format("%s pressed", name);
            // The press answers the latest notification sent for it; earlier ones fell into it.
            if (!button.notifications.empty()) {
                // Notified at 2.000 s and 2.300 s, pressed at 2.350 s: one latency of 50 ms, and
                // both entries are cleared.
                const double latency = std::chrono::duration<double, std::milli>(
                                           call.time - button.notifications.back())
                                           .count();
                latencies_.push_back(latency);
                event["latency_ms"] = latency;
                line += Format(" (%.1f ms after the notification)", latency);
                button.notifications.clear();
            }
        } else {
            ++button.releases;
            line = Format("%s released", name);
        }
    }
    trace_.Emit(event, call.time, call.frame, "input", line);
}

// Read takes the last entry as the newest, so times must be added in order.
void PistolInputs::Notified(Button button, Clock::time_point time) {
    buttons_[static_cast<std::size_t>(button)].notifications.push_back(time);
}

}  // namespace sim::detail
