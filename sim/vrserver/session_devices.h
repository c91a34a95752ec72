// The devices the driver adds to the session, after the simulated ones: what the driver tells the
// host about them (properties, input components, poses), kept and passed on to the runtime.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/host/driver_host.h"
#include "sim/runtime/runtime_state.h"
#include "sim/vrserver/session_trace.h"

namespace sim::detail {

struct HostedDevice {
    uint32_t index = 0;
    std::string serial;
    vr::ETrackedDeviceClass deviceClass = vr::TrackedDeviceClass_Invalid;
    vr::ITrackedDeviceServerDriver* driver = nullptr;
    bool active = false;
    int32_t role = vr::TrackedControllerRole_Invalid;
    bool hasPose = false;
    vr::DriverPose_t pose{};
};

class HostedDevices {
public:
    explicit HostedDevices(TraceWriter& trace) : trace_(trace) {}

    // The driver's calls about its devices; each goes to the trace, most also scroll.
    void Added(const HostCall& call, RuntimeState& runtime);
    void PropertyWritten(const HostCall& call, RuntimeState& runtime);
    void ComponentCreated(const HostCall& call);
    void PoseUpdated(const HostCall& call, RuntimeState& runtime);

    // In the order the driver added them.
    std::vector<HostedDevice>& All() { return devices_; }
    // The first the driver added (the pistol), none before.
    const HostedDevice* First() const { return devices_.empty() ? nullptr : &devices_.front(); }

private:
    HostedDevice* DeviceAt(uint32_t index);

    TraceWriter& trace_;
    std::vector<HostedDevice> devices_;
};

}  // namespace sim::detail
