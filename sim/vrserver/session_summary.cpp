#include "sim/vrserver/session_internal.h"

#include <algorithm>
#include <cstdio>

namespace sim::detail {

void Session::Summarize() {
    const double seconds = Seconds(Clock::now());
    std::vector<double> sorted = latencies_;
    std::sort(sorted.begin(), sorted.end());
    double median = 0.0;
    if (!sorted.empty()) {
        const std::size_t middle = sorted.size() / 2;
        median =
            sorted.size() % 2 == 1 ? sorted[middle] : 0.5 * (sorted[middle - 1] + sorted[middle]);
    }
    const double maximum = sorted.empty() ? 0.0 : sorted.back();

    Json presses = Json::object(), releases = Json::object();
    for (int i = 0; i < kButtonCount; ++i) {
        presses[ButtonName(static_cast<Button>(i))] = buttons_[static_cast<std::size_t>(i)].presses;
        releases[ButtonName(static_cast<Button>(i))] =
            buttons_[static_cast<std::size_t>(i)].releases;
    }
    Json summary = {
        {"event", "summary"},
        {"seconds", seconds},
        {"frames", frame_},
        {"frames_skipped", skippedFrames_},
        {"frames_with_pose", framesWithPose_},
        {"presses", presses},
        {"releases", releases},
        {"latency_ms", {{"median", median}, {"max", maximum}, {"count", sorted.size()}}},
        {"connections", connections_},
        {"link_losses", linkLosses_},
        {"relay", {{"pid", relay_.id}, {"exit", relay_.exit}}},
        {"actions", actionsRun_},
        {"waits_met", waitsMet_},
        {"waits_timed_out", waitsTimedOut_},
        {"seed", seed_},
        {"ended_by", endedBy_}};
    Emit(summary, Clock::now(), frame_, "", "");

    if (view_.Live()) {
        ShowStatus(Clock::now(), true);  // the block as the session left it
    }
    view_.Finish();
    const double frameSeconds = std::chrono::duration<double>(lastFrame_ - firstFrame_).count();
    const double framesRate =
        frame_ > 1 && frameSeconds > 0.0 ? static_cast<double>(frame_ - 1) / frameSeconds : 0.0;
    const double share =
        frame_ > 0 ? 100.0 * static_cast<double>(framesWithPose_) / static_cast<double>(frame_)
                   : 0.0;
    std::vector<std::string> lines = {
        "",
        "Summary",
        Format("  session    %.1f s, %llu frames at %.1f Hz (%g asked), %llu skipped; ended by %s",
               seconds, static_cast<unsigned long long>(frame_), framesRate, options_.rate,
               static_cast<unsigned long long>(skippedFrames_), endedBy_.c_str()),
        Format("  presses    fire %d, eject_mag %d, load_mag %d (releases %d, %d, %d)",
               buttons_[0].presses, buttons_[1].presses, buttons_[2].presses, buttons_[0].releases,
               buttons_[1].releases, buttons_[2].releases),
        sorted.empty() ? std::string("  latency    no press followed a notification")
                       : Format("  latency    notification to press: median %.1f ms, max %.1f ms "
                                "over %llu press%s",
                                median, maximum, static_cast<unsigned long long>(sorted.size()),
                                sorted.size() == 1 ? "" : "es"),
        Format("  poses      %llu of %llu frames with a published pose (%.1f %%)",
               static_cast<unsigned long long>(framesWithPose_),
               static_cast<unsigned long long>(frame_), share),
        Format("  BLE link   %d connection%s, %d link loss%s, %s at the end", connections_,
               connections_ == 1 ? "" : "s", linkLosses_, linkLosses_ == 1 ? "" : "es",
               LinkStateName(linkAtEnd_)),
        relay_.id != 0
            ? Format("  relay      pid %u, %s", relay_.id,
                     relay_.exit.empty() ? "running" : relay_.exit.c_str())
            : "  relay      " + (relay_.exit.empty() ? std::string("never seen") : relay_.exit),
    };
    if (options_.scenario && !options_.scenario->fileName.empty()) {
        lines.push_back(Format(
            "  scenario   %d of %llu actions run; waits: %d met, %d timed out; seed %u (--seed)",
            actionsRun_, static_cast<unsigned long long>(options_.scenario->actions.size()),
            waitsMet_, waitsTimedOut_, seed_));
    }
    for (const std::string& line : lines) {
        std::printf("%s\n", line.c_str());
    }
    std::fflush(stdout);
}

}  // namespace sim::detail
