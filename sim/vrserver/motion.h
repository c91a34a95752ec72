// The motion of the simulated tracked devices, and the conversions between the poses a runtime
// reports (TrackedDevicePose_t, a 3x4 matrix) and the poses a driver publishes (DriverPose_t).
#pragma once

#include <openvr_driver.h>
#include "sim/vrserver/scenario.h"

namespace sim {

// A tracked pose at rest at the placement: running, valid, connected.
vr::TrackedDevicePose_t PoseAt(const Placement& placement);
// The pose on the path `seconds` after it began, with the velocities of that moment.
vr::TrackedDevicePose_t PoseOnPath(const Path& path, double seconds);
// What a runtime reports for a disconnected device: nothing valid, nothing connected.
vr::TrackedDevicePose_t DisconnectedPose();

// The device pose a driver's DriverPose_t describes, in the standing universe, as a runtime
// reports it to its clients (world-from-driver and driver-from-head transforms applied).
vr::TrackedDevicePose_t TrackedPoseOf(const vr::DriverPose_t& pose);

// Yaw, pitch and roll in degrees of a rotation matrix, in the Placement's convention.
void AnglesOf(const vr::HmdMatrix34_t& matrix, double& yaw, double& pitch, double& roll);

}  // namespace sim
