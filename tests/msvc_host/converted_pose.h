// The pose the host puts into the pose block, and what the device must post for it: shared by the
// MSVC-ABI host and its control device, which are built by different compilers.
#pragma once

namespace host_pose {

// As the relay writes it: the matrix of a quarter turn about +Y at (1, 2, 3).
inline constexpr float kMatrix[3][4] = {{0, 0, 1, 1}, {0, 1, 0, 2}, {-1, 0, 0, 3}};
inline constexpr float kVelocity[3] = {0.5f, -1.0f, 2.0f};
inline constexpr float kAngularVelocity[3] = {-0.25f, 0.75f, 1.5f};

// Turned -30 degrees about the controller's own X axis and moved 0.25 m along its own +Z axis,
// which the quarter turn about Y points along world +X.
inline constexpr double kHalfRoot2 = 0.70710678118654757;  // cos and sin of 45 degrees
inline constexpr double kMountCos = 0.9659258262890683;    // cos 15 degrees
inline constexpr double kMountSin = 0.25881904510252074;   // sin 15 degrees
inline constexpr double kRotation[4] = {kHalfRoot2 * kMountCos, -kHalfRoot2* kMountSin,
                                        kHalfRoot2* kMountCos, kHalfRoot2* kMountSin};  // w x y z
inline constexpr double kPosition[3] = {1.25, 2.0, 3.0};

}  // namespace host_pose
