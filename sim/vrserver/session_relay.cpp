/*
 * Follows the relay process from its first sighting to its end, combining the driver's log lines
 * with looks at the process itself. Watch finds the child by name, then polls it for its rate and
 * its exit; Read forces a look when the driver reports a start; Deactivated settles how it ended
 * if it was still running at shut-down. An id_ of 0 means not found yet, and once ended_ is set
 * Watch no longer searches.
 */
#include "sim/vrserver/session_relay.h"

#include "driver/driver_log_lines.h"
#include "platform/child_processes.h"
#include "shared/product_names.h"

namespace sim::detail {

namespace {

// Limits the process lookups to about ten a second, however often Watch is called.
constexpr auto kRelayCheckInterval = std::chrono::milliseconds(100);

}  // namespace

// The terminated line is only remembered here, for Deactivated to interpret. A failed start ends
// the watch only if no relay was ever found.
void RelayWatch::Read(const std::string& text, const RuntimeState& runtime) {
    namespace log_text = trovalin::log_text;
    if (text == log_text::kRelayTerminated) {
        terminated_ = true;
    }
    if (text == log_text::kRelayStarted) {
        Watch(Clock::now(), runtime, true);
    } else if (text == log_text::kRelayStartFailed && id_ == 0) {
        ended_ = true;  // nothing to look for
        exit_ = "never started";
    }
}

void RelayWatch::Watch(Clock::time_point now, const RuntimeState& runtime, bool force) {
    if (!force && now < nextCheck_) {
        return;
    }
    nextCheck_ = now + kRelayCheckInterval;
    if (id_ == 0 && !ended_) {
        uint32_t id = 0;
        if (!platform::FindChildProcess(trovalin::kRelayExecutableName, id)) {
            // Not an end: the next check searches again.
            return;
        }
        id_ = id;
        running_ = true;
        // The count starts from here, so pose queries made before the relay was seen don't go into
        // its rate.
        lastQueries_ = runtime.PoseQueries();
        lastRate_ = now;
        trace_.Emit({{"event", "relay_start"}, {"pid", id}}, now, clock_.Frame(), "relay",
                    Format("started, pid %u", id));
    }
    if (!running_) {
        return;
    }
    const platform::ChildStatus status = platform::PeekChildProcess(id_);
    if (status.state == platform::ChildState::Running) {
        const double elapsed = std::chrono::duration<double>(now - lastRate_).count();
        // Averages over at least a second: 900 more queries in 1.5 s give 600 passes/s, which
        // stands until the next reading.
        if (elapsed >= 1.0) {
            const uint64_t queries = runtime.PoseQueries();
            passesPerSecond_ = static_cast<double>(queries - lastQueries_) / elapsed;
            lastQueries_ = queries;
            lastRate_ = now;
        }
        return;
    }
    // The child is no longer running, so its end is recorded once; later calls return early
    // because running_ is false.
    running_ = false;
    ended_ = true;
    Json exit = {{"event", "relay_exit"}, {"pid", id_}};
    if (status.state == platform::ChildState::Exited) {
        exit["how"] = status.signal != 0 ? "killed" : "exited";
        exit["code"] = status.exitCode;
        exit["signal"] = status.signal;
        exit_ = status.signal != 0 ? Format("killed by signal %d during the session", status.signal)
                                   : Format("exited by itself with code %d", status.exitCode);
    } else {
        exit["how"] = "gone";
        exit_ = "gone during the session";
    }
    trace_.Emit(exit, now, clock_.Frame(), "relay", Format("pid %u %s", id_, exit_.c_str()));
}

// The forced look finds a relay not seen so far and notices one that has already ended, so no kill
// goes to a process known to be over. The exit itself is recorded by a later Watch.
bool RelayWatch::Kill(Clock::time_point now, const RuntimeState& runtime) {
    Watch(now, runtime, true);
    return running_ && platform::KillChildProcess(id_);
}

// wasRunning is the state from before the deactivation. If false, there is nothing to add: an exit
// that Watch saw has its event already.
void RelayWatch::Deactivated(bool wasRunning) {
    // The driver ends its relay at deactivation, and collects it.
    if (id_ == 0 || !wasRunning) {
        return;
    }
    const platform::ChildStatus status = platform::PeekChildProcess(id_);
    Json exit = {{"event", "relay_exit"}, {"pid", id_}};
    // Tested first, because a relay the driver terminated may show up as either Gone or Exited,
    // and the branches below would describe it as ending by itself or uncollected.
    if (terminated_ && status.state != platform::ChildState::Running) {
        // On Linux the driver has collected it; on Windows its process object may outlive
        // the driver's handles for a moment, showing the exit code it was terminated with.
        exit_ = "terminated by the driver at deactivation";
        exit["how"] = "terminated";
        if (status.state == platform::ChildState::Exited) {
            exit["code"] = status.exitCode;
        }
    } else if (status.state == platform::ChildState::Gone) {
        exit_ = "ended by itself, collected by the driver at deactivation";
        exit["how"] = "gone";
    } else if (status.state == platform::ChildState::Exited) {
        exit_ = "ended at deactivation, not collected by the driver";
        exit["how"] = "exited";
        exit["code"] = status.exitCode;
        exit["signal"] = status.signal;
    } else {
        exit_ = "still running after deactivation (it ends with this process)";
        exit["how"] = "running";
    }
    // Set even if the process still runs, so that Watch stops following it and Describe gives the
    // text chosen above.
    running_ = false;
    ended_ = true;
    trace_.Emit(exit, Clock::now(), clock_.Frame(), "relay",
                Format("pid %u %s", id_, exit_.c_str()));
}

// Until a relay is found or its start fails, both flags are false and it reads "not started".
std::string RelayWatch::Describe() const {
    return running_ ? Format("running, pid %u, %.0f passes/s", id_, passesPerSecond_)
           : ended_ ? "ended: " + exit_
                    : std::string("not started");
}

}  // namespace sim::detail
