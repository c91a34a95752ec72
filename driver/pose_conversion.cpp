// Built with floating-point contraction off (see CMakeLists.txt): a fused multiply-add would round
// differently from the separate product and sum written here, and the published bits would then
// depend on the target's instruction set.
#include "driver/pose_conversion.h"

#include <cfloat>
#include <cmath>

// The trace sums and differences below are meant to round in single precision at every step.
static_assert(FLT_EVAL_METHOD == 0, "float arithmetic must be evaluated in float");

namespace {

constexpr double kHalf = 0.5;
constexpr float kOne = 1.0f;
// The mounting rotation: -30 degrees about the controller's X axis, as (c, -s, 0, 0).
constexpr double kMountCos = 0.9659258262890683;   // cos 15 degrees
constexpr double kMountSin = 0.25881904510252074;  // sin 15 degrees
// The mounting offset in metres along the controller's local +Z axis.
constexpr float kLever = 0.25f;

double HalfRoot(float traceSum) {
    return kHalf * std::sqrt(std::fmax(0.0, static_cast<double>(traceSum)));
}

double SignOf(double magnitude, float sign) {
    return std::copysign(magnitude, static_cast<double>(sign));
}

}  // namespace

vr::DriverPose_t ConvertPose(const vr::TrackedDevicePose_t& pose) noexcept {
    vr::DriverPose_t out{};
    out.poseIsValid = pose.bPoseIsValid;
    out.result = pose.eTrackingResult;
    out.deviceIsConnected = pose.bDeviceIsConnected;

    const float(&m)[3][4] = pose.mDeviceToAbsoluteTracking.m;
    for (int i = 0; i < 3; ++i) {
        out.vecPosition[i] = m[i][3];
    }

    // Magnitudes of the quaternion's components, each from its own trace sum, summed left to right
    // in single precision. A sum that rounds below zero gives 0, never a NaN.
    double w = HalfRoot(((m[0][0] + kOne) + m[1][1]) + m[2][2]);
    double x = HalfRoot(((m[0][0] + kOne) - m[1][1]) - m[2][2]);
    double y = HalfRoot(((kOne - m[0][0]) + m[1][1]) - m[2][2]);
    double z = HalfRoot(((kOne - m[0][0]) - m[1][1]) + m[2][2]);

    // Signs, relative to the largest component (w wins ties, then x, then y). With w largest the
    // antisymmetric differences carry the signs of x, y and z. Near a half turn w is close to 0
    // and those differences are lost in rounding or vanish, so the largest of x, y, z sets the
    // others' signs through the symmetric sums, which stay large there.
    const float diffX = m[2][1] - m[1][2];
    const float diffY = m[0][2] - m[2][0];
    const float diffZ = m[1][0] - m[0][1];
    if (w >= x && w >= y && w >= z) {
        x = SignOf(x, diffX);
        y = SignOf(y, diffY);
        z = SignOf(z, diffZ);
    } else if (x >= y && x >= z) {
        w = SignOf(w, diffX);
        y = SignOf(y, m[0][1] + m[1][0]);
        z = SignOf(z, m[0][2] + m[2][0]);
    } else if (y >= z) {
        w = SignOf(w, diffY);
        x = SignOf(x, m[0][1] + m[1][0]);
        z = SignOf(z, m[1][2] + m[2][1]);
    } else {
        w = SignOf(w, diffZ);
        x = SignOf(x, m[0][2] + m[2][0]);
        y = SignOf(y, m[1][2] + m[2][1]);
    }
    // q and -q are the same rotation; publish the one with w non-negative.
    if (std::signbit(w)) {
        w = -w;
        x = -x;
        y = -y;
        z = -z;
    }

    // The mounting rotation on the right: a turn about the controller's own X axis. Every term is
    // evaluated, the zero ones included, so that signed zeros come out the same on every build.
    const double rw = kMountCos;
    const double rx = -kMountSin;
    const double ry = 0.0;
    const double rz = 0.0;
    out.qRotation.w = w * rw - x * rx - y * ry - z * rz;
    out.qRotation.x = w * rx + x * rw + y * rz - z * ry;
    out.qRotation.y = w * ry - x * rz + y * rw + z * rx;
    out.qRotation.z = w * rz + x * ry - y * rx + z * rw;

    // The mounting offset follows the matrix's third column, the controller's local +Z axis.
    for (int i = 0; i < 3; ++i) {
        out.vecPosition[i] += static_cast<double>(m[i][2] * kLever);
    }

    for (int i = 0; i < 3; ++i) {
        out.vecVelocity[i] = pose.vVelocity.v[i];
        out.vecAngularVelocity[i] = pose.vAngularVelocity.v[i];
    }

    // The published pose is in the relay's own tracking universe.
    out.qWorldFromDriverRotation.w = 1.0;
    out.qDriverFromHeadRotation.w = 1.0;
    return out;
}
