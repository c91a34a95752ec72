// The press-and-release pulse that one button event becomes, frame update by frame update.
#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/button_pulse.h"

namespace {

using trovalin::PulseReport;

// Negative, so it can't equal a frame number, which counts from 0; it takes effect only as the
// first entry of `eventsBefore`.
constexpr int kEveryFrame = -1;

struct Case {
    const char* name;
    // Updates run from 0 to `frames` - 1 and must reach the last release, or the idle checks at
    // the end fail: 66 updates just include the release on 65.
    int frames;
    std::vector<int> eventsBefore;  // frame updates before which the latch is set, or kEveryFrame
    std::vector<std::string> reports;
};

TEST(StepPulse, TurnsEventsIntoOnePressAndOneReleaseTwentyOneFramesLater) {
    const Case cases[] = {
        {"one event", 40, {3}, {"3 press", "24 release"}},
        {"events during the hold and on the release frame are dropped",
         50,
         {0, 1, 10, 20, 21},
         {"0 press", "21 release"}},
        {"an event on the frame after the release presses again",
         50,
         {0, 22},
         {"0 press", "21 release", "22 press", "43 release"}},
        {"latch set on every frame: a press every 22 frames",
         66,
         {kEveryFrame},
         {"0 press", "21 release", "22 press", "43 release", "44 press", "65 release"}},
        {"no event, no report", 30, {}, {}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        ButtonPulse pulse{};
        std::atomic<bool> latch{false};
        std::vector<std::string> reports;
        for (int frame = 0; frame < tc.frames; ++frame) {
            const auto& events = tc.eventsBefore;
            // The `empty()` test guards `events[0]` in the case without events.
            if (std::find(events.begin(), events.end(), frame) != events.end() ||
                (!events.empty() && events[0] == kEveryFrame)) {
                // Set before the step, so an event listed for frame 3 is reported as a press on
                // frame 3.
                latch.store(true);
            }
            switch (trovalin::StepPulse(pulse, latch)) {
                case PulseReport::Press:
                    reports.push_back(std::to_string(frame) + " press");
                    break;
                case PulseReport::Release:
                    reports.push_back(std::to_string(frame) + " release");
                    break;
                case PulseReport::None:
                    break;
            }
            // Checked during the hold too: an event at frame 10 left in the latch would otherwise
            // press again at 22, after the release at 21.
            EXPECT_FALSE(latch.load()) << "frame " << frame << ": every event is taken";
        }
        EXPECT_EQ(reports, tc.reports);
        // The release step itself must leave the pulse idle, since the 66-frame case ends on it.
        EXPECT_FALSE(pulse.active);
        EXPECT_EQ(pulse.frames, 0);
    }
}

}  // namespace
