/*
 * Turns printf arguments, role numbers and poses into text or JSON, with no state kept between
 * calls. The two pose functions use the same keys for velocity, angular velocity and the status
 * flags, but PoseJson records a matrix where DriverPoseJson records position and rotation.
 */
#include "sim/vrserver/session_text.h"

#include <cstdarg>
#include <cstdio>

namespace sim::detail {

std::string Format(const char* format, ...) {
    // vsnprintf cuts the text at 511 characters and ends it with a null.
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    return text;
}

const char* RoleName(int32_t role) {
    switch (role) {
        case vr::TrackedControllerRole_LeftHand:
            return "left hand";
        case vr::TrackedControllerRole_RightHand:
            return "right hand";
        case vr::TrackedControllerRole_OptOut:
            return "opt-out";
        case vr::TrackedControllerRole_Treadmill:
            return "treadmill";
        case vr::TrackedControllerRole_Stylus:
            return "stylus";
        default:
            return "no role";
    }
}

Json PoseJson(const vr::TrackedDevicePose_t& pose) {
    // The 3 by 4 matrix is flattened row by row, so m[1][3] lands at index 7.
    Json matrix = Json::array();
    for (const auto& row : pose.mDeviceToAbsoluteTracking.m) {
        for (float value : row) {
            matrix.push_back(value);
        }
    }
    // Pairs led by a string become object members; the lists of three numbers stay arrays.
    return {{"matrix", matrix},
            {"velocity", {pose.vVelocity.v[0], pose.vVelocity.v[1], pose.vVelocity.v[2]}},
            {"angular_velocity",
             {pose.vAngularVelocity.v[0], pose.vAngularVelocity.v[1], pose.vAngularVelocity.v[2]}},
            {"result", static_cast<int>(pose.eTrackingResult)},
            {"valid", pose.bPoseIsValid},
            {"connected", pose.bDeviceIsConnected}};
}

Json DriverPoseJson(const vr::DriverPose_t& pose) {
    // The quaternion is written with w first, then x, y, z.
    return {{"position", {pose.vecPosition[0], pose.vecPosition[1], pose.vecPosition[2]}},
            {"rotation", {pose.qRotation.w, pose.qRotation.x, pose.qRotation.y, pose.qRotation.z}},
            {"velocity", {pose.vecVelocity[0], pose.vecVelocity[1], pose.vecVelocity[2]}},
            {"angular_velocity",
             {pose.vecAngularVelocity[0], pose.vecAngularVelocity[1], pose.vecAngularVelocity[2]}},
            {"result", static_cast<int>(pose.result)},
            {"valid", pose.poseIsValid},
            {"connected", pose.deviceIsConnected}};
}

}  // namespace sim::detail
