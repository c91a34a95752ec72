/*
 * Keeps a table of the devices the driver adds and turns the driver's calls about them into trace
 * events, updating the runtime where a device, its role or its pose changes. Added hands out the
 * index; the later calls find their device by it, either worked out from the property container or
 * carried in the call. A property, component or pose for an index not in the table is still
 * traced, but changes no device, so Added has to run first.
 */
#include "sim/vrserver/session_devices.h"

#include "sim/vrserver/motion.h"
#include "sim/vrserver/scenario.h"

namespace sim::detail {

namespace {

// The driver's devices come after the simulated ones.
constexpr uint32_t kFirstDriverDevice = kSimulatedDeviceCount;

// An unlisted property gives an empty string, not null, so a caller can test the first character
// and print the number instead.
const char* PropertyName(uint32_t property) {
    switch (property) {
        case vr::Prop_InputProfilePath_String:
            return "Prop_InputProfilePath_String";
        case vr::Prop_ControllerRoleHint_Int32:
            return "Prop_ControllerRoleHint_Int32";
        case vr::Prop_ControllerType_String:
            return "Prop_ControllerType_String";
        case vr::Prop_ControllerHandSelectionPriority_Int32:
            return "Prop_ControllerHandSelectionPriority_Int32";
        default:
            return "";
    }
}

}  // namespace

// The pointer leads into devices_, so it holds only until the next push_back; callers use it at
// once and don't keep it. Indices of simulated devices give nullptr.
HostedDevice* HostedDevices::DeviceAt(uint32_t index) {
    for (HostedDevice& device : devices_) {
        if (device.index == index) {
            return &device;
        }
    }
    return nullptr;
}

void HostedDevices::Added(const HostCall& call, RuntimeState& runtime) {
    HostedDevice device;
    // Taken before the push_back: the first device gets kSimulatedDeviceCount itself, the second
    // one more. This relies on nothing being erased from devices_, or an index would be given out
    // twice.
    device.index = kFirstDriverDevice + static_cast<uint32_t>(devices_.size());
    device.serial = call.text;
    device.deviceClass = static_cast<vr::ETrackedDeviceClass>(call.deviceClass);
    device.driver = call.driver;
    devices_.push_back(device);
    // Until the driver says otherwise: no role, no pose.
    runtime.SetDevice(device.index, device.deviceClass, vr::TrackedControllerRole_Invalid,
                      DisconnectedPose());
    trace_.Emit(
        {{"event", "device_added"},
         {"serial", call.text},
         {"class", call.deviceClass},
         {"device", device.index}},
        call.time, call.frame, "host",
        Format("device %u added: %s, class %d", device.index, call.text.c_str(), call.deviceClass));
}

void HostedDevices::PropertyWritten(const HostCall& call, RuntimeState& runtime) {
    // Containers are taken to run in step with the device indices, so the distance from container
    // 0 is the index.
    const auto index = static_cast<uint32_t>(call.container - DriverHost::ContainerFor(0));
    Json event = {{"event", "property"},
                  {"device", index},
                  {"property", call.property},
                  {"name", PropertyName(call.property)},
                  {"tag", call.tag}};
    std::string value;
    // The tag written with the value, not the property, decides how the bytes are read. Other
    // types are traced raw, and the console shows just their size.
    if (call.tag == vr::k_unStringPropertyTag) {
        event["value"] = call.StringValue();
        // Appended, not "\"" + ... : GCC 12 at -O3 warns wrongly about that (-Wrestrict).
        value = '"';
        value += call.StringValue();
        value += '"';
    } else if (call.tag == vr::k_unInt32PropertyTag) {
        event["value"] = call.Int32Value();
        value = std::to_string(call.Int32Value());
    } else {
        event["bytes"] = call.bytes;
        value = std::to_string(call.bytes.size()) + " bytes";
    }
    // Both must match, since the role is read as an int32. With device 3 and value 1 the line ends
    // up as "device 3: Prop_ControllerRoleHint_Int32 = 1 (left hand)".
    if (call.property == vr::Prop_ControllerRoleHint_Int32 &&
        call.tag == vr::k_unInt32PropertyTag) {
        if (HostedDevice* device = DeviceAt(index)) {
            device->role = call.Int32Value();
            runtime.SetRole(index, static_cast<vr::ETrackedControllerRole>(call.Int32Value()));
            value += std::string(" (") + RoleName(call.Int32Value()) + ")";
        }
    }
    const char* name = PropertyName(call.property);
    trace_.Emit(
        event, call.time, call.frame, "host",
        Format("device %u: %s = %s", index,
               *name != '\0' ? name : std::to_string(call.property).c_str(), value.c_str()));
}

void HostedDevices::ComponentCreated(const HostCall& call) {
    const auto index = static_cast<uint32_t>(call.container - DriverHost::ContainerFor(0));
    Json event = {{"event", "component"},
                  {"device", index},
                  {"path", call.text},
                  {"kind", call.scalar ? "scalar" : "boolean"},
                  {"handle", call.handle}};
    if (call.scalar) {
        event["scalar_type"] = call.scalarType;
        event["scalar_units"] = call.scalarUnits;
    }
    trace_.Emit(event, call.time, call.frame, "host",
                Format("device %u: %s component %s", index, call.scalar ? "scalar" : "boolean",
                       call.text.c_str()));
}

void HostedDevices::PoseUpdated(const HostCall& call, RuntimeState& runtime) {
    // Checked here so that the pose isn't turned into JSON on every update when there is no trace
    // to take it.
    if (trace_.IsOpen()) {
        trace_.Emit(
            {{"event", "pose"}, {"device", call.device}, {"pose", DriverPoseJson(call.pose)}},
            call.time, call.frame, "", "");
    }
    // hasPose tells that the driver has sent a pose at all, not that the pose is a valid one.
    if (HostedDevice* device = DeviceAt(call.device)) {
        device->hasPose = true;
        device->pose = call.pose;
        runtime.SetPose(call.device, TrackedPoseOf(call.pose));
    }
}

}  // namespace sim::detail
