#include "driver/button_pulse.h"

namespace trovalin {
namespace {

// Reads the latch and, if it was set, clears it. An event set between the two joins the one taken,
// as several events before one frame update count as one.
bool TakeLatch(std::atomic<bool>& latch) noexcept {
    if (!latch.load()) {
        return false;
    }
    latch.store(false);
    return true;
}

}  // namespace

PulseReport StepPulse(ButtonPulse& pulse, std::atomic<bool>& latch) noexcept {
    if (pulse.active) {
        TakeLatch(latch);  // a press is already being reported: the event is dropped
        ++pulse.frames;
        if (pulse.frames > kPulseHoldFrames) {
            pulse.active = false;
            pulse.frames = 0;
            return PulseReport::Release;
        }
        return PulseReport::None;
    }
    if (TakeLatch(latch)) {
        pulse.active = true;  // frames is 0 here: it starts at 0 and every release resets it
        return PulseReport::Press;
    }
    return PulseReport::None;
}

}  // namespace trovalin
