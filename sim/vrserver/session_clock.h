// The session's time and frames: the seconds since the session started, the frames on a steady
// clock (a frame that comes a whole period late lets the ticks it missed go), the rate measured
// over each second and how many frames had a pose from the driver.
#pragma once

#include <cstdint>

#include "sim/vrserver/session_text.h"

namespace sim::detail {

class SessionClock {
public:
    explicit SessionClock(Clock::duration period) : period_(period) {}

    // The session starts now; its seconds count from `start`.
    void Start(Clock::time_point start) { start_ = start; }
    double Seconds(Clock::time_point time) const {
        return std::chrono::duration<double>(time - start_).count();
    }
    Clock::time_point StartTime() const { return start_; }

    // The first frame is due at `first`.
    void StartFrames(Clock::time_point first) { due_ = first; }
    Clock::time_point Due() const { return due_; }
    // Counts the frame that runs at `now` (not before Due()) and the ticks it missed, and makes
    // the next one due a period later.
    void BeginFrame(Clock::time_point now);
    // Measures the rate, once a second.
    void Measure(Clock::time_point now);
    // The driver published a pose in `frame`.
    void PoseSeen(uint64_t frame);

    uint64_t Frame() const { return frame_; }
    uint64_t Skipped() const { return skippedFrames_; }
    uint64_t FramesWithPose() const { return framesWithPose_; }
    double MeasuredRate() const { return measuredRate_; }
    // From the first frame to the last.
    double FrameSpanSeconds() const {
        return std::chrono::duration<double>(lastFrame_ - firstFrame_).count();
    }

private:
    const Clock::duration period_;
    Clock::time_point start_ = Clock::now();
    Clock::time_point due_{};
    uint64_t frame_ = 0;
    uint64_t skippedFrames_ = 0;
    Clock::time_point firstFrame_{};
    Clock::time_point lastFrame_{};
    uint64_t framesWithPose_ = 0;
    uint64_t lastPoseFrame_ = 0;
    Clock::time_point rateStart_{};
    uint64_t rateFrames_ = 0;
    double measuredRate_ = 0.0;
};

}  // namespace sim::detail
