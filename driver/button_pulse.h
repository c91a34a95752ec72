// The pulse state of one button: a press reported, then held for a fixed number of frames.
#pragma once

#include <atomic>
#include <cstdint>

struct ButtonPulse {
    bool active;     // a press has been reported and its release not yet
    int32_t frames;  // frame updates counted since the press was reported
};

namespace trovalin {

// A press is released on the first frame update at which `frames` exceeds this.
inline constexpr int32_t kPulseHoldFrames = 20;

// What one frame update reports for a button.
enum class PulseReport { None, Press, Release };

// One frame update's step for one button. An event in `latch` is taken (read and cleared) whenever
// it is set: it starts a press when the button is idle and is dropped while a press is held, so
// that one event yields a press, 20 silent frame updates and a release on the 21st.
PulseReport StepPulse(ButtonPulse& pulse, std::atomic<bool>& latch) noexcept;

}  // namespace trovalin
