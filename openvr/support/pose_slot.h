// Not part of the OpenVR SDK: how a device of ours answers ITrackedDeviceServerDriver's slot 5
// (GetPose), and how a host or a test calls it, over either set of OpenVR declarations (ours in
// openvr/, or Valve's own openvr_driver.h in the linux-sdk build).
//
// MinGW passes the result buffer of a by-value struct return from a member function before `this`;
// MSVC, which SteamVR on Windows is built with, passes `this` first, the result buffer second, and
// expects the buffer's address back. Our openvr_driver.h therefore declares slot 5 under MinGW the
// way MSVC code calls it: DriverPose_t* GetPose(DriverPose_t* pResult). Valve's header declares it
// by value, which is right for g++ on Linux and wrong for MinGW, so a MinGW build over Valve's
// header is refused here.
#pragma once

#include <openvr_driver.h>

#if defined(TROVALIN_OPENVR_DRIVER_SIDE)
// Our declarations.
#if defined(_WIN32) && !defined(_MSC_VER)
#define TROVALIN_POSE_RESULT_BY_POINTER 1
#else
#define TROVALIN_POSE_RESULT_BY_POINTER 0
#endif
#elif defined(_OPENVR_DRIVER_API)
// Valve's declarations.
#if defined(_WIN32) && !defined(_MSC_VER)
#error \
    "Valve's openvr_driver.h declares GetPose by value, which MinGW returns unlike MSVC: build with openvr/"
#endif
#define TROVALIN_POSE_RESULT_BY_POINTER 0
#else
#error "pose_slot.h needs the driver side of the OpenVR declarations"
#endif

namespace trovalin {

// Implements slot 5 for this platform's calling convention on top of the device's own
// CurrentPose(), so that device code is the same on every platform.
template <typename Device>
class TrackedDeviceServerDriverBase : public vr::ITrackedDeviceServerDriver {
public:
#if TROVALIN_POSE_RESULT_BY_POINTER
    vr::DriverPose_t* GetPose(vr::DriverPose_t* pResult) final {
        *pResult = static_cast<Device*>(this)->CurrentPose();
        return pResult;
    }
#else
    vr::DriverPose_t GetPose() final {
        return static_cast<Device*>(this)->CurrentPose();
    }
#endif
};

// Calls a device's slot 5 the way the server does, on every platform.
inline vr::DriverPose_t CallGetPose(vr::ITrackedDeviceServerDriver& device) {
#if TROVALIN_POSE_RESULT_BY_POINTER
    vr::DriverPose_t pose;
    return *device.GetPose(&pose);
#else
    return device.GetPose();
#endif
}

}  // namespace trovalin
