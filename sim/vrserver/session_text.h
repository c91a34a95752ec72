// Small helpers the parts of a vrserver session share: the clock they read, printf-style text for
// the lines they show, the names of controller roles, and the poses as the trace records them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <openvr_driver.h>
#include <nlohmann/json.hpp>

namespace sim::detail {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

const char* RoleName(int32_t role);

Json PoseJson(const vr::TrackedDevicePose_t& pose);
Json DriverPoseJson(const vr::DriverPose_t& pose);

}  // namespace sim::detail
