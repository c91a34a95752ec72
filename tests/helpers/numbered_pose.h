// Poses that carry their number in every field, so that a pose put together from two writes can
// never pass for a written one: every float is the number plus a fraction of its own, and the two
// flags and the tracking result follow its low bits. Numbers count modulo 2^19, where the floats
// are exact; the whole part of any float gives the number back.
#pragma once

#include <cstdint>

#include "openvr/openvr_types.h"

namespace test_support {

inline constexpr uint32_t kPoseNumbers = 1u << 19;

inline vr::TrackedDevicePose_t NumberedPose(uint32_t number) {
    vr::TrackedDevicePose_t pose{};
    const float base = static_cast<float>(number % kPoseNumbers);
    float fraction = 0.0f;
    auto next = [&] {
        fraction += 1.0f / 32.0f;
        return base + fraction;
    };
    for (auto& row : pose.mDeviceToAbsoluteTracking.m) {
        for (float& value : row) {
            value = next();
        }
    }
    for (float& value : pose.vVelocity.v) {
        value = next();
    }
    for (float& value : pose.vAngularVelocity.v) {
        value = next();
    }
    pose.eTrackingResult =
        (number & 4) != 0 ? vr::TrackingResult_Running_OK : vr::TrackingResult_Running_OutOfRange;
    pose.bPoseIsValid = (number & 1) != 0;
    pose.bDeviceIsConnected = (number & 2) != 0;
    return pose;
}

}  // namespace test_support
