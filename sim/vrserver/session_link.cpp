#include "sim/vrserver/session_internal.h"

#include "driver/driver_log_lines.h"
#include "platform/child_processes.h"
#include "shared/product_names.h"

namespace sim::detail {

namespace {

constexpr auto kRelayCheckInterval = std::chrono::milliseconds(100);

bool StartsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

}  // namespace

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

void Session::HandleLog(const HostCall& call) {
    namespace log_text = trovalin::log_text;
    const std::string& text = call.text;
    Emit({{"event", "log"}, {"text", text}}, call.time, call.frame, "driver", text);
    const LinkState before = link_;
    if (text == log_text::kTrovalinRunning) {
        link_ = LinkState::Starting;
    } else if (text == log_text::kWatcherStarting) {
        link_ = LinkState::Scanning;
    } else if (text == log_text::kTargetFound) {
        link_ = LinkState::Found;
    } else if (StartsWith(text, log_text::kConnecting)) {
        link_ = LinkState::Connecting;
    } else if (text == log_text::kDeviceConnected) {
        link_ = LinkState::Connected;
        ++connections_;
    } else if (StartsWith(text, log_text::kDisconnectedFrom)) {
        link_ = LinkState::Lost;
        ++linkLosses_;
    } else if (text == log_text::kConnectionLost) {
        link_ = LinkState::Lost;
    } else if ((text == log_text::kWatcherStopped && link_ == LinkState::Scanning) ||
               text == log_text::kWatcherStartFailed) {
        // The platform ended the scan; the driver starts it again quietly while that fails.
        link_ = LinkState::ScanStopped;
    } else if (text == log_text::kConnectionFailed || StartsWith(text, log_text::kConnectFailed) ||
               text == log_text::kServicesFailed ||
               StartsWith(text, log_text::kCharacteristicsFailed) ||
               text == log_text::kCharacteristicNotFound ||
               text == log_text::kTargetAddressInvalid) {
        link_ = LinkState::Failed;
    }
    if (link_ != before) {
        Emit({{"event", "link"}, {"state", LinkStateName(link_)}}, call.time, call.frame, "", "");
    }
    if (text == log_text::kRelayTerminated) {
        relayTerminated_ = true;
    }
    if (text == log_text::kRelayStarted) {
        WatchRelay(Clock::now(), true);
    } else if (text == log_text::kRelayStartFailed && relay_.id == 0) {
        relay_.ended = true;  // nothing to look for
        relay_.exit = "never started";
    }
}

void Session::WatchRelay(Clock::time_point now, bool force) {
    if (!force && now < nextRelayCheck_) {
        return;
    }
    nextRelayCheck_ = now + kRelayCheckInterval;
    if (relay_.id == 0 && !relay_.ended) {
        uint32_t id = 0;
        if (!platform::FindChildProcess(trovalin::kRelayExecutableName, id)) {
            return;
        }
        relay_.id = id;
        relay_.running = true;
        relay_.lastQueries = runtime_->PoseQueries();
        relay_.lastRate = now;
        Emit({{"event", "relay_start"}, {"pid", id}}, now, frame_, "relay",
             Format("started, pid %u", id));
    }
    if (!relay_.running) {
        return;
    }
    const platform::ChildStatus status = platform::PeekChildProcess(relay_.id);
    if (status.state == platform::ChildState::Running) {
        const double elapsed = std::chrono::duration<double>(now - relay_.lastRate).count();
        if (elapsed >= 1.0) {
            const uint64_t queries = runtime_->PoseQueries();
            relay_.passesPerSecond = static_cast<double>(queries - relay_.lastQueries) / elapsed;
            relay_.lastQueries = queries;
            relay_.lastRate = now;
        }
        return;
    }
    relay_.running = false;
    relay_.ended = true;
    Json exit = {{"event", "relay_exit"}, {"pid", relay_.id}};
    if (status.state == platform::ChildState::Exited) {
        exit["how"] = status.signal != 0 ? "killed" : "exited";
        exit["code"] = status.exitCode;
        exit["signal"] = status.signal;
        relay_.exit = status.signal != 0
                          ? Format("killed by signal %d during the session", status.signal)
                          : Format("exited by itself with code %d", status.exitCode);
    } else {
        exit["how"] = "gone";
        relay_.exit = "gone during the session";
    }
    Emit(exit, now, frame_, "relay", Format("pid %u %s", relay_.id, relay_.exit.c_str()));
}

}  // namespace sim::detail
