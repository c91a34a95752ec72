// Parts of the simulator's session on their own, where the whole session cannot pin them down:
// the frame clock against times chosen to be late, and the BLE link's state from a run of the
// driver's log lines.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

#include "driver/driver_log_lines.h"
#include "sim/host/driver_host.h"
#include "sim/vrserver/console_view.h"
#include "sim/vrserver/session_clock.h"
#include "sim/vrserver/session_link.h"
#include "sim/vrserver/session_trace.h"
#include "tests/support/pistol_lines.h"

namespace {

using sim::detail::Clock;
using sim::detail::LinkState;
using sim::detail::LinkStateName;
using std::chrono::milliseconds;

TEST(SessionClock, ALateFrameLetsTheWholeTicksItMissedGo) {
    const Clock::time_point start = Clock::now();
    sim::detail::SessionClock clock(milliseconds(10));
    clock.Start(start);
    clock.StartFrames(start);
    struct Case {
        int at;            // milliseconds after the start
        uint64_t skipped;  // in all, so far
        int nextDue;
    };
    const Case cases[] = {
        {0, 0, 10},     // on time
        {19, 0, 20},    // late by less than a period: no tick lost
        {20, 0, 30},    // on time again
        {55, 2, 60},    // late by two and a half periods: the two whole ones go
        {69, 2, 70},    // late by 9 ms
        {100, 5, 110},  // late by exactly three periods
    };
    uint64_t frame = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at);
        clock.BeginFrame(start + milliseconds(c.at));
        EXPECT_EQ(clock.Frame(), ++frame);
        EXPECT_EQ(clock.Skipped(), c.skipped);
        EXPECT_EQ(clock.Due(), start + milliseconds(c.nextDue));
    }
    EXPECT_DOUBLE_EQ(clock.FrameSpanSeconds(), 0.1);
    EXPECT_DOUBLE_EQ(clock.Seconds(start + milliseconds(1500)), 1.5);
}

TEST(SessionClock, MeasuresTheRateOverEachSecondAndCountsFramesWithAPose) {
    const Clock::time_point start = Clock::now();
    sim::detail::SessionClock clock(milliseconds(10));
    clock.StartFrames(start);
    for (int i = 0; i <= 100; ++i) {
        const Clock::time_point now = start + milliseconds(10 * i);
        clock.BeginFrame(now);
        clock.Measure(now);
        EXPECT_DOUBLE_EQ(clock.MeasuredRate(), i < 100 ? 0.0 : 100.0) << i;
    }
    // Poses in one frame count once; those before the first frame (at activation) not at all.
    for (const uint64_t frame : std::initializer_list<uint64_t>{0, 0, 1, 1, 1, 2, 5, 5}) {
        clock.PoseSeen(frame);
    }
    EXPECT_EQ(clock.FramesWithPose(), 3u);
}

TEST(LinkTracker, FollowsTheDriversLogLines) {
    namespace log_text = trovalin::log_text;
    namespace pistol = test_support::pistol_lines;
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    sim::detail::SessionClock clock(milliseconds(10));
    {
        sim::ConsoleView view(out, false, 0);
        sim::detail::TraceWriter trace(view, clock);
        sim::detail::LinkTracker link(trace, clock);
        struct Step {
            std::string line;
            LinkState state;
        };
        const Step steps[] = {
            {log_text::kTrovalinRunning, LinkState::Starting},
            {log_text::kWatcherStopped, LinkState::Starting},  // no scan to stop
            {log_text::kWatcherStarting, LinkState::Scanning},
            {log_text::kWatcherStopped, LinkState::ScanStopped},
            {log_text::kWatcherStartFailed, LinkState::ScanStopped},
            {log_text::kWatcherStarting, LinkState::Scanning},
            {pistol::kFound, LinkState::Scanning},
            {log_text::kTargetFound, LinkState::Found},
            {pistol::kConnecting, LinkState::Connecting},
            {pistol::kConnectFailed, LinkState::Failed},
            {pistol::kConnecting, LinkState::Connecting},
            {log_text::kDeviceConnected, LinkState::Connected},
            {log_text::kWatcherStopped, LinkState::Connected},  // a scan ending now is no news
            {pistol::kDisconnected, LinkState::Lost},
            {log_text::kServicesFailed, LinkState::Failed},
            {log_text::kDeviceConnected, LinkState::Connected},
            {log_text::kConnectionLost, LinkState::Lost},  // not counted as a loss
            {std::string(log_text::kCharacteristicsFailed) + "{guid}", LinkState::Failed},
            {log_text::kCharacteristicNotFound, LinkState::Failed},
            {log_text::kTargetAddressInvalid, LinkState::Failed},
            {log_text::kConnectionFailed, LinkState::Failed},
            {log_text::kRelayStarted, LinkState::Failed},
        };
        for (const Step& step : steps) {
            sim::HostCall call;
            call.kind = sim::CallKind::Log;
            call.text = step.line;
            link.Read(call);
            EXPECT_STREQ(LinkStateName(link.State()), LinkStateName(step.state)) << step.line;
        }
        EXPECT_EQ(link.Connections(), 2);
        EXPECT_EQ(link.Losses(), 1);

        link.Ended();
        link.DriverGone();
        EXPECT_EQ(link.AtEnd(), LinkState::Failed);
        EXPECT_EQ(link.State(), LinkState::Off);
    }
    std::fclose(out);
}

}  // namespace
