/*
 * Turns the counters of a session into one trace event and a list of console lines. The
 * constructor fixes the duration and the latency figures, while Event and Lines read the other
 * counters from the live objects at each call. The two therefore agree only if nothing changes
 * between the calls, and the objects referred to must outlive the summary.
 */
#include "sim/vrserver/session_summary.h"

#include <algorithm>

namespace sim::detail {

Summary::Summary(const SessionOptions& options, const std::string& endedBy,
                 const SessionClock& clock, const PistolInputs& inputs, const LinkTracker& link,
                 const RelayWatch& relay, const ScenarioPlayer& player)
    : options_(options),
      endedBy_(endedBy),
      clock_(clock),
      inputs_(inputs),
      link_(link),
      relay_(relay),
      player_(player),
      seconds_(clock.Seconds(Clock::now())) {
    // Sorts a copy, so the recorded latencies keep their order.
    std::vector<double> sorted = inputs_.Latencies();
    std::sort(sorted.begin(), sorted.end());
    if (!sorted.empty()) {
        const std::size_t middle = sorted.size() / 2;
        // An odd count takes the middle value, an even one the mean of the two around the middle:
        // 4, 6, 9 gives 6, and 4, 6, 9, 20 gives 0.5 * (6 + 9) = 7.5. An empty list skips this,
        // since there would be no element to read.
        median_ =
            sorted.size() % 2 == 1 ? sorted[middle] : 0.5 * (sorted[middle - 1] + sorted[middle]);
    }
    maximum_ = sorted.empty() ? 0.0 : sorted.back();
    latencies_ = sorted.size();
}

Json Summary::Event() const {
    Json presses = Json::object(), releases = Json::object();
    // Relies on the buttons being numbered from 0 without gaps. A button added to the enum and to
    // kButtonCount shows up here by itself, but Lines names its three buttons by hand.
    for (int i = 0; i < kButtonCount; ++i) {
        presses[ButtonName(static_cast<Button>(i))] = inputs_.Presses(i);
        releases[ButtonName(static_cast<Button>(i))] = inputs_.Releases(i);
    }
    return {{"event", "summary"},
            {"seconds", seconds_},
            {"frames", clock_.Frame()},
            {"frames_skipped", clock_.Skipped()},
            {"frames_with_pose", clock_.FramesWithPose()},
            {"presses", presses},
            {"releases", releases},
            {"latency_ms", {{"median", median_}, {"max", maximum_}, {"count", latencies_}}},
            {"connections", link_.Connections()},
            {"link_losses", link_.Losses()},
            {"relay", {{"pid", relay_.Id()}, {"exit", relay_.Exit()}}},
            {"actions", player_.ActionsRun()},
            {"waits_met", player_.WaitsMet()},
            {"waits_timed_out", player_.WaitsTimedOut()},
            {"seed", player_.Seed()},
            {"ended_by", endedBy_}};
}

std::vector<std::string> Summary::Lines() const {
    const uint64_t frames = clock_.Frame();
    const uint64_t skipped = clock_.Skipped();
    const uint64_t framesWithPose = clock_.FramesWithPose();
    const double frameSeconds = clock_.FrameSpanSeconds();
    // A run of n frames encloses n - 1 intervals, so 91 frames spanning 1 s make 90 Hz. A single
    // frame or a span of zero yields 0 instead of a division by zero.
    const double framesRate =
        frames > 1 && frameSeconds > 0.0 ? static_cast<double>(frames - 1) / frameSeconds : 0.0;
    // With 45 of 50 frames carrying a pose this is 90.0; a session without frames gives 0.
    const double share =
        frames > 0 ? 100.0 * static_cast<double>(framesWithPose) / static_cast<double>(frames)
                   : 0.0;
    const int connections = link_.Connections();
    const int losses = link_.Losses();
    // An id of 0 stands for no known process. The relay line then shows the exit text if there is
    // one, or else that it was never seen; with an id, an empty exit text reads as still running.
    const uint32_t relayId = relay_.Id();
    const std::string& relayExit = relay_.Exit();
    std::vector<std::string> lines = {
        "",
        "Summary",
        Format("  session    %.1f s, %llu frames at %.1f Hz (%g asked), %llu skipped; ended by %s",
               seconds_, static_cast<unsigned long long>(frames), framesRate, options_.rate,
               static_cast<unsigned long long>(skipped), endedBy_.c_str()),
        Format("  presses    fire %d, eject_mag %d, load_mag %d (releases %d, %d, %d)",
               inputs_.Presses(0), inputs_.Presses(1), inputs_.Presses(2), inputs_.Releases(0),
               inputs_.Releases(1), inputs_.Releases(2)),
        latencies_ == 0 ? std::string("  latency    no press followed a notification")
                        : Format("  latency    notification to press: median %.1f ms, max %.1f ms "
                                 "over %llu press%s",
                                 median_, maximum_, static_cast<unsigned long long>(latencies_),
                                 latencies_ == 1 ? "" : "es"),
        Format("  poses      %llu of %llu frames with a published pose (%.1f %%)",
               static_cast<unsigned long long>(framesWithPose),
               static_cast<unsigned long long>(frames), share),
        Format("  BLE link   %d connection%s, %d link loss%s, %s at the end", connections,
               connections == 1 ? "" : "s", losses, losses == 1 ? "" : "es",
               LinkStateName(link_.AtEnd())),
        relayId != 0
            ? Format("  relay      pid %u, %s", relayId,
                     relayExit.empty() ? "running" : relayExit.c_str())
            : "  relay      " + (relayExit.empty() ? std::string("never seen") : relayExit),
    };
    // The first number can be below the second when the session stops before the list is done. It
    // includes waits that were begun, whether or not they were met, so it need not equal the
    // number of actions that had an effect.
    if (options_.scenario && !options_.scenario->fileName.empty()) {
        lines.push_back(Format(
            "  scenario   %d of %llu actions run; waits: %d met, %d timed out; seed %u (--seed)",
            player_.ActionsRun(),
            static_cast<unsigned long long>(options_.scenario->actions.size()), player_.WaitsMet(),
            player_.WaitsTimedOut(), player_.Seed()));
    }
    return lines;
}

}  // namespace sim::detail
