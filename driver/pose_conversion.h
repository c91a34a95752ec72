// Turns the right-hand controller's pose, as the relay leaves it in the shared block, into the
// pistol's published pose: quaternion and double precision, with the fixed mounting offset of the
// pistol relative to the controller.
#pragma once

#include <openvr_driver.h>

// The controller's rotation turned by -30 degrees about its own X axis, its position moved 0.25 m
// along its own +Z axis, velocities copied, identity reference transforms. A pure function; the
// result is the same to the last bit for the same 80 bytes on every build.
vr::DriverPose_t ConvertPose(const vr::TrackedDevicePose_t& pose) noexcept;
