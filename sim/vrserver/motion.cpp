/*
 * Turns placements and timed paths into the poses a runtime hands its clients, and a driver's own
 * pose into the same form. Angles in degrees go through one rotation convention, which AnglesOf
 * inverts. PoseOnPath samples the path at three nearby moments and takes its velocities from the
 * differences, so a path needs only a formula for position and angles. TrackedPoseOf starts from
 * quaternions and joins the driver's transforms with the same matrix helpers. The arithmetic is
 * done in doubles and narrowed to float when a pose is stored; no state is kept between calls.
 */
#include "sim/vrserver/motion.h"

#include <cmath>
#include <cstring>
#include <numbers>

namespace sim {

namespace {

using Matrix3 = double[3][3];

constexpr double kDegree = std::numbers::pi / 180.0;
// Half the step of the central differences that give a path's velocities.
constexpr double kStep = 0.001;

// out is filled while a and b are still being read, so it must be a different matrix from both.
void Multiply(const Matrix3& a, const Matrix3& b, Matrix3& out) {
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column) {
            out[row][column] =
                a[row][0] * b[0][column] + a[row][1] * b[1][column] + a[row][2] * b[2][column];
        }
    }
}

// R = Ry(yaw) * Rx(pitch) * Rz(roll).
void RotationOf(double yaw, double pitch, double roll, Matrix3& out) {
    // Positive angles, taken singly: yaw 90 turns -z to -x, pitch 90 turns -z to +y, and roll 90
    // turns +x to +y.
    const double cy = std::cos(yaw * kDegree), sy = std::sin(yaw * kDegree);
    const double cp = std::cos(pitch * kDegree), sp = std::sin(pitch * kDegree);
    const double cr = std::cos(roll * kDegree), sr = std::sin(roll * kDegree);
    const Matrix3 ry = {{cy, 0.0, sy}, {0.0, 1.0, 0.0}, {-sy, 0.0, cy}};
    const Matrix3 rx = {{1.0, 0.0, 0.0}, {0.0, cp, -sp}, {0.0, sp, cp}};
    const Matrix3 rz = {{cr, -sr, 0.0}, {sr, cr, 0.0}, {0.0, 0.0, 1.0}};
    Matrix3 yx;
    Multiply(ry, rx, yx);
    Multiply(yx, rz, out);
}

void RotationOf(const vr::HmdQuaternion_t& q, Matrix3& out) {
    // Holds for unit quaternions; q is not normalised here. A quarter turn about z, w = z =
    // 0.7071, gives out[0][0] = 0 and out[1][0] = 1, so x turns to y.
    const double w = q.w, x = q.x, y = q.y, z = q.z;
    out[0][0] = 1 - 2 * (y * y + z * z);
    out[0][1] = 2 * (x * y - z * w);
    out[0][2] = 2 * (x * z + y * w);
    out[1][0] = 2 * (x * y + z * w);
    out[1][1] = 1 - 2 * (x * x + z * z);
    out[1][2] = 2 * (y * z - x * w);
    out[2][0] = 2 * (x * z - y * w);
    out[2][1] = 2 * (y * z + x * w);
    out[2][2] = 1 - 2 * (x * x + y * y);
}

void Rotate(const Matrix3& r, const double (&v)[3], double (&out)[3]) {
    for (int row = 0; row < 3; ++row) {
        out[row] = r[row][0] * v[0] + r[row][1] * v[1] + r[row][2] * v[2];
    }
}

vr::TrackedDevicePose_t Running() {
    vr::TrackedDevicePose_t pose;
    std::memset(&pose, 0, sizeof(pose));
    pose.eTrackingResult = vr::TrackingResult_Running_OK;
    pose.bPoseIsValid = true;
    pose.bDeviceIsConnected = true;
    return pose;
}

void Store(const Matrix3& rotation, const double (&position)[3], vr::HmdMatrix34_t& matrix) {
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column) {
            matrix.m[row][column] = static_cast<float>(rotation[row][column]);
        }
        matrix.m[row][3] = static_cast<float>(position[row]);
    }
}

// Where the path is at that moment.
Placement PlacementOnPath(const Path& path, double seconds) {
    // One turn takes period seconds, so period must not be 0. Moments before 0 are fine, and
    // PoseOnPath asks for one at the start.
    const double angle = 2.0 * std::numbers::pi * seconds / path.period;
    const double s = std::sin(angle), c = std::cos(angle), s2 = std::sin(2.0 * angle);
    Placement placement;
    switch (path.shape) {
        case PathShape::Circle:
            // A circle seen from above that starts at +x, with a rise and fall twice per turn.
            // With radius 0.1 and period 4, one second in gives x at the centre, z 0.1 beyond it,
            // and yaw 15.
            placement.position[0] = path.center[0] + path.radius * c;
            placement.position[1] = path.center[1] + 0.2 * path.radius * s2;
            placement.position[2] = path.center[2] + path.radius * s;
            placement.yaw = 15.0 * s;
            placement.pitch = 8.0 * c;
            break;
        case PathShape::Sway:
            // A figure of eight in the x-y plane: x swings once while y swings twice, and z stays
            // put.
            placement.position[0] = path.center[0] + path.radius * s;
            placement.position[1] = path.center[1] + 0.5 * path.radius * s2;
            placement.position[2] = path.center[2];
            placement.yaw = 10.0 * s;
            placement.pitch = 5.0 * s2;
            placement.roll = 12.0 * s;
            break;
    }
    return placement;
}

}  // namespace

vr::TrackedDevicePose_t PoseAt(const Placement& placement) {
    vr::TrackedDevicePose_t pose = Running();
    Matrix3 rotation;
    RotationOf(placement.yaw, placement.pitch, placement.roll, rotation);
    Store(rotation, placement.position, pose.mDeviceToAbsoluteTracking);
    return pose;
}

vr::TrackedDevicePose_t PoseOnPath(const Path& path, double seconds) {
    const Placement now = PlacementOnPath(path, seconds);
    const Placement before = PlacementOnPath(path, seconds - kStep);
    const Placement after = PlacementOnPath(path, seconds + kStep);
    vr::TrackedDevicePose_t pose = PoseAt(now);
    for (int i = 0; i < 3; ++i) {
        pose.vVelocity.v[i] =
            static_cast<float>((after.position[i] - before.position[i]) / (2.0 * kStep));
    }
    // The angular velocity from the turn between the two neighbours: dR = R(after) R(before)^T
    // turns by |w| * 2 * step about w.
    Matrix3 from, to, turn;
    RotationOf(before.yaw, before.pitch, before.roll, from);
    RotationOf(after.yaw, after.pitch, after.roll, to);
    const Matrix3 fromT = {{from[0][0], from[1][0], from[2][0]},
                           {from[0][1], from[1][1], from[2][1]},
                           {from[0][2], from[1][2], from[2][2]}};
    Multiply(to, fromT, turn);
    // These differences form the turn's axis scaled by 2 * sin(angle), and the trace is 1 + 2 *
    // cos(angle). atan2 of both stays accurate for the tiny turns of 0.002 s, where acos of a
    // value close to 1 would lose digits.
    const double axis[3] = {turn[2][1] - turn[1][2], turn[0][2] - turn[2][0],
                            turn[1][0] - turn[0][1]};
    const double sine = 0.5 * std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    const double cosine = 0.5 * (turn[0][0] + turn[1][1] + turn[2][2] - 1.0);
    const double angle = std::atan2(sine, cosine);
    for (int i = 0; i < 3; ++i) {
        // Without a turn the axis has length 0, and dividing by it would give NaN.
        const double unit = sine > 0.0 ? axis[i] / (2.0 * sine) : 0.0;
        pose.vAngularVelocity.v[i] = static_cast<float>(unit * angle / (2.0 * kStep));
    }
    return pose;
}

vr::TrackedDevicePose_t DisconnectedPose() {
    vr::TrackedDevicePose_t pose;
    std::memset(&pose, 0, sizeof(pose));
    // The matrix is left all zeros, not the identity, so bPoseIsValid has to be checked before
    // using it.
    pose.eTrackingResult = vr::TrackingResult_Uninitialized;
    return pose;
}

vr::TrackedDevicePose_t TrackedPoseOf(const vr::DriverPose_t& driverPose) {
    vr::TrackedDevicePose_t pose;
    std::memset(&pose, 0, sizeof(pose));
    Matrix3 worldFromDriver, rotation, driverFromHead, partial, full;
    RotationOf(driverPose.qWorldFromDriverRotation, worldFromDriver);
    RotationOf(driverPose.qRotation, rotation);
    RotationOf(driverPose.qDriverFromHeadRotation, driverFromHead);
    Multiply(worldFromDriver, rotation, partial);
    Multiply(partial, driverFromHead, full);

    // position = worldFromDriver * (position + rotation * driverFromHead) + worldFromDriver's.
    double head[3], driverSpace[3], world[3];
    Rotate(rotation, driverPose.vecDriverFromHeadTranslation, head);
    for (int i = 0; i < 3; ++i) {
        driverSpace[i] = driverPose.vecPosition[i] + head[i];
    }
    Rotate(worldFromDriver, driverSpace, world);
    for (int i = 0; i < 3; ++i) {
        world[i] += driverPose.vecWorldFromDriverTranslation[i];
    }
    Store(full, world, pose.mDeviceToAbsoluteTracking);

    double velocity[3], angular[3];
    // Velocities are directions, so they take the world rotation but not the translation.
    Rotate(worldFromDriver, driverPose.vecVelocity, velocity);
    Rotate(worldFromDriver, driverPose.vecAngularVelocity, angular);
    for (int i = 0; i < 3; ++i) {
        pose.vVelocity.v[i] = static_cast<float>(velocity[i]);
        pose.vAngularVelocity.v[i] = static_cast<float>(angular[i]);
    }
    pose.eTrackingResult = driverPose.result;
    pose.bPoseIsValid = driverPose.poseIsValid;
    pose.bDeviceIsConnected = driverPose.deviceIsConnected;
    return pose;
}

void AnglesOf(const vr::HmdMatrix34_t& matrix, double& yaw, double& pitch, double& roll) {
    const auto& m = matrix.m;
    // m[1][2] is -sin(pitch). Rounding to float can push it just past 1, where asin gives NaN,
    // hence the clamp.
    const double sinePitch = std::fmax(-1.0, std::fmin(1.0, -static_cast<double>(m[1][2])));
    pitch = std::asin(sinePitch) / kDegree;
    // Both arguments carry the factor cos(pitch), which is not negative and cancels: m[0][2] is
    // sin(yaw) * cos(pitch) and m[2][2] is cos(yaw) * cos(pitch). Roll works the same way from row
    // 1.
    yaw = std::atan2(m[0][2], m[2][2]) / kDegree;
    roll = std::atan2(m[1][0], m[1][1]) / kDegree;
}

}  // namespace sim
