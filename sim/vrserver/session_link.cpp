/*
 * Derives the state of the BLE link from the wording of the driver's log lines, so it depends on
 * the shared constants matching what the driver logs. Read moves the state and counts connections
 * and losses; WatchRadio covers the one change that may come without a line. Both trace a change
 * of state only.
 */
#include "sim/vrserver/session_link.h"

#include "driver/driver_log_lines.h"

namespace sim::detail {

namespace {

// With position 0, rfind tries a match at the start alone instead of searching the whole text.
bool StartsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

}  // namespace

// Without a default, the compiler can warn when a new state has no name here.
const char* LinkStateName(LinkState state) {
    switch (state) {
        case LinkState::Off:
            return "off";
        case LinkState::Starting:
            return "starting";
        case LinkState::Scanning:
            return "scanning";
        case LinkState::ScanStopped:
            return "scan stopped";
        case LinkState::Found:
            return "pistol found";
        case LinkState::Connecting:
            return "connecting";
        case LinkState::Connected:
            return "connected";
        case LinkState::Lost:
            return "lost";
        case LinkState::Failed:
            return "connection failed";
    }
    return "";
}

// The first match wins, and an unknown line leaves the state alone. A stopped watcher matters only
// while Scanning, so a scan that ends after the pistol was found doesn't overwrite Found or
// Connecting.
void LinkTracker::Read(const HostCall& call) {
    namespace log_text = trovalin::log_text;
    const std::string& text = call.text;
    const LinkState before = state_;
    if (text == log_text::kTrovalinRunning) {
        state_ = LinkState::Starting;
    } else if (text == log_text::kWatcherStarting) {
        state_ = LinkState::Scanning;
    } else if (text == log_text::kTargetFound) {
        state_ = LinkState::Found;
    } else if (StartsWith(text, log_text::kConnecting)) {
        state_ = LinkState::Connecting;
    } else if (text == log_text::kDeviceConnected) {
        state_ = LinkState::Connected;
        ++connections_;
    } else if (StartsWith(text, log_text::kDisconnectedFrom)) {
        state_ = LinkState::Lost;
        ++losses_;
    } else if (text == log_text::kConnectionLost) {
        // Not counted as a loss: a drop that logs both this line and the disconnect line adds one,
        // not two.
        state_ = LinkState::Lost;
    } else if ((text == log_text::kWatcherStopped && state_ == LinkState::Scanning) ||
               text == log_text::kWatcherStartFailed) {
        // The platform ended the scan; the driver starts it again quietly while that fails.
        state_ = LinkState::ScanStopped;
    } else if (text == log_text::kConnectionFailed || StartsWith(text, log_text::kConnectFailed) ||
               text == log_text::kServicesFailed ||
               StartsWith(text, log_text::kCharacteristicsFailed) ||
               text == log_text::kCharacteristicNotFound ||
               text == log_text::kTargetAddressInvalid) {
        state_ = LinkState::Failed;
    }
    if (state_ != before) {
        trace_.Emit({{"event", "link"}, {"state", LinkStateName(state_)}}, call.time, call.frame,
                    "", "");
    }
}

// Has to be polled. It acts only from ScanStopped, so a running watcher can't override a later
// state such as Connected.
void LinkTracker::WatchRadio(const Radio& radio, Clock::time_point now) {
    if (state_ == LinkState::ScanStopped && radio.AnyWatcherStarted()) {
        state_ = LinkState::Scanning;
        trace_.Emit({{"event", "link"}, {"state", LinkStateName(state_)}}, now, clock_.Frame(), "",
                    "");
    }
}

}  // namespace sim::detail
