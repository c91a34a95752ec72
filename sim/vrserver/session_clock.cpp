/*
 * Keeps frames on a fixed schedule: due times advance by whole periods, not from when a frame ran,
 * so small delays do not add up.
 */
#include "sim/vrserver/session_clock.h"

namespace sim::detail {

void SessionClock::BeginFrame(Clock::time_point now) {
    // A frame that comes a whole period late lets the ticks it missed go.
    if (now - due_ >= period_) {
        // With a 10 ms period, due_ at 100 ms and now at 125 ms, missed is 2; due_ moves to 120,
        // then 130 below.
        const auto missed = static_cast<uint64_t>((now - due_) / period_);
        skippedFrames_ += missed;
        due_ += period_ * static_cast<int64_t>(missed);
    }
    ++frame_;
    if (frame_ == 1) {
        firstFrame_ = now;
    }
    lastFrame_ = now;
    due_ += period_;
}

void SessionClock::Measure(Clock::time_point now) {
    if (rateStart_ == Clock::time_point{}) {
        rateStart_ = now;
        rateFrames_ = frame_;
    } else if (now - rateStart_ >= std::chrono::seconds(1)) {
        measuredRate_ = static_cast<double>(frame_ - rateFrames_) /
                        std::chrono::duration<double>(now - rateStart_).count();
        rateStart_ = now;
        rateFrames_ = frame_;
    }
}

void SessionClock::PoseSeen(uint64_t frame) {
    // Poses from before the first frame are not counted, as lastPoseFrame_ starts at 0.
    if (frame != lastPoseFrame_) {
        lastPoseFrame_ = frame;
        ++framesWithPose_;
    }
}

}  // namespace sim::detail
