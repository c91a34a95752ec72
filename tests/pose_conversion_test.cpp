// The conversion of the controller's pose into the pistol's published pose.
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <string>

#include <gtest/gtest.h>

#include "driver/pose_conversion.h"

namespace {

using Matrix3 = std::array<std::array<double, 3>, 3>;

vr::TrackedDevicePose_t PoseWithRows(const float (&rows)[3][4]) {
    vr::TrackedDevicePose_t pose{};
    std::memcpy(pose.mDeviceToAbsoluteTracking.m, rows, sizeof(rows));
    return pose;
}

// The whole published pose for a given rotation, position and status; everything else is the
// fixed part: identity reference transforms, zero accelerations and time offset, flags false.
vr::DriverPose_t Published(const vr::HmdQuaternion_t& rotation,
                           const std::array<double, 3>& position,
                           const std::array<double, 3>& velocity, vr::ETrackingResult result,
                           bool valid, bool connected) {
    vr::DriverPose_t pose;
    std::memset(&pose, 0, sizeof(pose));
    pose.qWorldFromDriverRotation.w = 1.0;
    pose.qDriverFromHeadRotation.w = 1.0;
    pose.qRotation = rotation;
    for (int i = 0; i < 3; ++i) {
        pose.vecPosition[i] = position[i];
        pose.vecVelocity[i] = velocity[i];
    }
    pose.result = result;
    pose.poseIsValid = valid;
    pose.deviceIsConnected = connected;
    return pose;
}

std::string Describe(const vr::DriverPose_t& p) {
    char text[400];
    std::snprintf(text, sizeof(text),
                  "q (%.17g %.17g %.17g %.17g) pos (%.17g %.17g %.17g) vel (%g %g %g) "
                  "result %d valid %d connected %d",
                  p.qRotation.w, p.qRotation.x, p.qRotation.y, p.qRotation.z, p.vecPosition[0],
                  p.vecPosition[1], p.vecPosition[2], p.vecVelocity[0], p.vecVelocity[1],
                  p.vecVelocity[2], static_cast<int>(p.result), p.poseIsValid, p.deviceIsConnected);
    return text;
}

TEST(ConvertPose, ReproducesTheReferenceValuesToTheLastBit) {
    const double c = 0.9659258262890683;
    const double s = 0.25881904510252074;
    // The rotation an all-zero matrix yields: w, x, y, z all 0.5 before the mounting turn.
    const vr::HmdQuaternion_t zeroMatrixRotation{0.6123724356957945, 0.3535533905932738,
                                                 0.3535533905932738, 0.6123724356957945};
    struct Case {
        const char* name;
        vr::TrackedDevicePose_t input;
        vr::DriverPose_t expected;
    };
    vr::TrackedDevicePose_t identity =
        PoseWithRows({{1, 0, 0, 1.5f}, {0, 1, 0, -2.0f}, {0, 0, 1, 0.75f}});
    identity.vVelocity = {{1, 2, 3}};
    identity.vAngularVelocity = {{-0.5f, 0.25f, 4}};
    identity.eTrackingResult = vr::TrackingResult_Running_OK;
    identity.bPoseIsValid = true;
    identity.bDeviceIsConnected = true;
    vr::DriverPose_t identityExpected = Published({c, -s, 0, 0}, {1.5, -2.0, 1.0}, {1, 2, 3},
                                                  vr::TrackingResult_Running_OK, true, true);
    identityExpected.vecAngularVelocity[0] = -0.5;
    identityExpected.vecAngularVelocity[1] = 0.25;
    identityExpected.vecAngularVelocity[2] = 4;

    vr::TrackedDevicePose_t relayDefault{};  // zero matrix, valid, connected, running OK
    relayDefault.eTrackingResult = vr::TrackingResult_Running_OK;
    relayDefault.bPoseIsValid = true;
    relayDefault.bDeviceIsConnected = true;

    const Case cases[] = {
        {"identity with translation and velocities", identity, identityExpected},
        {"all-zero block", vr::TrackedDevicePose_t{},
         Published(zeroMatrixRotation, {0, 0, 0}, {0, 0, 0}, static_cast<vr::ETrackingResult>(0),
                   false, false)},
        {"relay default pose", relayDefault,
         Published(zeroMatrixRotation, {0, 0, 0}, {0, 0, 0}, vr::TrackingResult_Running_OK, true,
                   true)},
        {"90 degrees about Y", PoseWithRows({{0, 0, 1, 0}, {0, 1, 0, 0}, {-1, 0, 0, 0}}),
         Published(
             {0.6830127018922194, -0.18301270189221933, 0.6830127018922194, 0.18301270189221933},
             {0.25, 0, 0}, {0, 0, 0}, static_cast<vr::ETrackingResult>(0), false, false)},
        // Ordinary rotations; the expected values were worked out separately, rounding every
        // single-precision step. A build that fuses multiplies and adds gets other bits here.
        {"35 degrees about (3, 1, -2)",
         PoseWithRows({{0.935411453f, 0.345342636f, 0.075788483f, 0.300000012f},
                       {-0.267836362f, 0.832069755f, -0.485719681f, 1.10000002f},
                       {-0.230801016f, 0.434048831f, 0.870822906f, -0.699999988f}}),
         Published(
             {0.98362138577727531, -0.013954421071834672, 0.11922955013000375, -0.134456638929663},
             {0.31894713267683983, 0.97857010364532471, -0.48229426145553589}, {0, 0, 0},
             static_cast<vr::ETrackingResult>(0), false, false)},
        {"-70 degrees about (-1, 4, 2)",
         PoseWithRows({{0.373352528f, 0.284785986f, -0.882895708f, -2.5f},
                       {-0.535444975f, 0.843338132f, 0.0456012525f, 0.899999976f},
                       {0.757566214f, 0.455716729f, 0.467349648f, 0.0500000007f}}),
         Published({0.82363507553907012, -0.091112384154458478, -0.41880904407880648,
                    -0.37137948353213079},
                   {-2.7207239270210266, 0.91140028927475214, 0.1668374128639698}, {0, 0, 0},
                   static_cast<vr::ETrackingResult>(0), false, false)},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        const vr::DriverPose_t actual = ConvertPose(tc.input);
        EXPECT_EQ(std::memcmp(&actual, &tc.expected, sizeof(actual)), 0)
            << "actual   " << Describe(actual) << "\nexpected " << Describe(tc.expected);
    }
}

TEST(ConvertPose, TraceSumsThatRoundBelowZeroGiveZeroNotNaN) {
    // A half turn about Z, as tracking noise leaves it: m[0][0] one step below -1, so the sums for
    // w and x come out just below zero.
    const float below = std::nextafter(-1.0f, -2.0f);
    const vr::DriverPose_t pose =
        ConvertPose(PoseWithRows({{below, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, 1, 0}}));
    for (double component :
         {pose.qRotation.w, pose.qRotation.x, pose.qRotation.y, pose.qRotation.z}) {
        EXPECT_TRUE(std::isfinite(component)) << component;
    }
    // w and x are 0, so the mounting turn of (0, 0, y, z) only mixes y and z.
    EXPECT_EQ(pose.qRotation.w, 0.0);
    EXPECT_EQ(pose.qRotation.x, 0.0);
    EXPECT_NEAR(std::hypot(pose.qRotation.y, pose.qRotation.z), 1.0, 1e-6);
}

// ---- Rotations near and at a half turn ---------------------------------------------------------

Matrix3 MatrixOf(const vr::HmdQuaternion_t& q) {
    const double w = q.w, x = q.x, y = q.y, z = q.z;
    return {{{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
             {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
             {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}}};
}

Matrix3 Product(const Matrix3& a, const Matrix3& b) {
    Matrix3 p{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            for (int k = 0; k < 3; ++k) {
                p[i][j] += a[i][k] * b[k][j];
            }
        }
    }
    return p;
}

// The rotation by `degrees` about `axis` (any length), rounded to floats as the relay hands it
// over.
vr::TrackedDevicePose_t RotationPose(std::array<double, 3> axis, double degrees) {
    const double length = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    const double half = degrees * std::numbers::pi / 360.0;
    const vr::HmdQuaternion_t q{std::cos(half), std::sin(half) * axis[0] / length,
                                std::sin(half) * axis[1] / length,
                                std::sin(half) * axis[2] / length};
    const Matrix3 r = MatrixOf(q);
    vr::TrackedDevicePose_t pose{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            // sin and cos leave residues of about 1e-16 where an exact half turn has zeros, and
            // those would survive as tiny floats: snap them, so that the matrix is the exact one
            // rounded to floats once.
            const double value = std::abs(r[i][j]) < 1e-12 ? 0.0 : r[i][j];
            pose.mDeviceToAbsoluteTracking.m[i][j] = static_cast<float>(value);
        }
    }
    return pose;
}

TEST(ConvertPose, PublishedRotationIsTheControllersTurnedAboutItsOwnXAxisNearAndAtAHalfTurn) {
    struct Case {
        std::array<double, 3> axis;
        double degrees;
    };
    // Half turns about each principal axis, about diagonal axes whose largest quaternion component
    // is x, y or z in turn (where the antisymmetric differences all vanish), rotations half a
    // degree either side of a half turn, and a few ordinary ones.
    const Case cases[] = {
        {{1, 0, 0}, 180},    {{0, 1, 0}, 180},    {{0, 0, 1}, 180},      {{1, -1, 0}, 180},
        {{1, -1, 1}, 180},   {{0, 1, -1}, 180},   {{1, -1, 2}, 180},     {{-2, 1, 1}, 180},
        {{1, -1, 0}, 179.5}, {{1, -1, 0}, 180.5}, {{1, -1, 2}, 179.5},   {{1, -1, 2}, 180.5},
        {{1, -1, 1}, 150},   {{-1, 2, 1}, -150},  {{0.2, -0.3, 1}, 200}, {{3, 1, -2}, 35},
        {{0, 0, 1}, 0},
    };
    // Each magnitude comes from its own single-precision trace sum, so a component that should be
    // 0 can come out as 0.5 * sqrt(one rounding step near 1), about 2e-4. A wrong sign costs far
    // more: 1e-2 even half a degree away from a half turn.
    const double tolerance = 1e-3;
    const double c = 0.9659258262890683;
    const double s = 0.25881904510252074;
    const Matrix3 mount = MatrixOf({c, -s, 0, 0});
    for (const Case& tc : cases) {
        SCOPED_TRACE(testing::Message() << tc.degrees << " degrees about (" << tc.axis[0] << ", "
                                        << tc.axis[1] << ", " << tc.axis[2] << ")");
        const vr::TrackedDevicePose_t input = RotationPose(tc.axis, tc.degrees);
        Matrix3 controller{};
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                controller[i][j] = input.mDeviceToAbsoluteTracking.m[i][j];
            }
        }
        const vr::DriverPose_t published = ConvertPose(input);
        const Matrix3 actual = MatrixOf(published.qRotation);
        const Matrix3 expected = Product(controller, mount);
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                EXPECT_NEAR(actual[i][j], expected[i][j], tolerance)
                    << "m[" << i << "][" << j << "]";
            }
        }
        // Before the mounting turn w is not negative: undo the turn with (c, s, 0, 0) on the right.
        const vr::HmdQuaternion_t& q = published.qRotation;
        EXPECT_GE(q.w * c - q.x * s, -1e-12);
    }
}

}  // namespace
