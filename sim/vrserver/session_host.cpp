/*
 * Takes the driver's calls from whichever thread makes them and applies them on the session's own
 * thread. Queue appends a record under the mutex, Drain takes the whole batch, and Handle works
 * through it in order, passing log lines to HandleLog and button and trigger updates to
 * HandleInput. Only queue_ is guarded: devices, buttons and counters are changed without a lock,
 * so Handle must stay on the thread that drains. It also needs runtime_ to exist before a device,
 * role or pose record is handled.
 */
#include "sim/vrserver/session_internal.h"

#include <string>

#include "sim/vrserver/motion.h"

namespace sim::detail {

namespace {

// The driver's devices come after the simulated ones.
constexpr uint32_t kFirstDriverDevice = kSimulatedDeviceCount;

// The position is the Button value: HandleInput casts the index to Button for the name and uses it
// for the slot in buttons_. Reordering one without the other would credit presses to the wrong
// button.
const char* const kInputPaths[kButtonCount] = {"/input/fire/click", "/input/eject_mag/click",
                                               "/input/load_mag/click"};
const char kFireValuePath[] = "/input/fire/value";

}  // namespace

// The number comes straight from what the driver wrote, so the default also covers values outside
// the enumeration.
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

// Empty for a property not listed here; the console line then falls back to the number.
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

// ---- Host records -------------------------------------------------------------------------------

void Session::Queue(const HostCall& call) {
    // Held just long enough to copy the record, so a driver thread never waits for the handling
    // itself.
    std::lock_guard lock(queueMutex_);
    queue_.push_back(call);
}

void Session::Drain() {
    std::vector<HostCall> calls;
    {
        std::lock_guard lock(queueMutex_);
        // The swap empties queue_ in one cheap step. Handling follows after the lock is released:
        // a driver call that Handle sets off may queue again, which would deadlock on this
        // non-recursive mutex. Such a record waits for the next Drain.
        calls.swap(queue_);
    }
    for (const HostCall& call : calls) {
        Handle(call);
    }
}

// Points into devices_, so a later DeviceAdded may invalidate it; use it within the handling of
// one record. Null for an index the driver's devices don't have.
HostedDevice* Session::DeviceAt(uint32_t index) {
    for (HostedDevice& device : devices_) {
        if (device.index == index) {
            return &device;
        }
    }
    return nullptr;
}

// Events carry the time and frame stored in the record, not those of the drain, so the wait in the
// queue doesn't shift them in the trace.
void Session::Handle(const HostCall& call) {
    switch (call.kind) {
        case CallKind::InterfaceRequest:
            // An interface request changes no state and has no console line, so without a trace
            // there is nothing to do.
            if (!trace_.is_open()) {
                break;
            }
            Emit({{"event", "interface"}, {"version", call.text}}, call.time, call.frame, "", "");
            break;
        case CallKind::Log:
            HandleLog(call);
            break;
        case CallKind::DeviceAdded: {
            HostedDevice device;
            // Counted on from the simulated devices using the size before the push_back, so the
            // first driver device gets kSimulatedDeviceCount.
            device.index = kFirstDriverDevice + static_cast<uint32_t>(devices_.size());
            device.serial = call.text;
            device.deviceClass = static_cast<vr::ETrackedDeviceClass>(call.deviceClass);
            device.driver = call.driver;
            devices_.push_back(device);
            // Until the driver says otherwise: no role, no pose.
            runtime_->SetDevice(device.index, device.deviceClass, vr::TrackedControllerRole_Invalid,
                                DisconnectedPose());
            Emit({{"event", "device_added"},
                  {"serial", call.text},
                  {"class", call.deviceClass},
                  {"device", device.index}},
                 call.time, call.frame, "host",
                 Format("device %u added: %s, class %d", device.index, call.text.c_str(),
                        call.deviceClass));
            break;
        }
        case CallKind::PropertyWrite: {
            // The container's distance from device 0's container is the device index.
            const auto index = static_cast<uint32_t>(call.container - DriverHost::ContainerFor(0));
            Json event = {{"event", "property"},
                          {"device", index},
                          {"property", call.property},
                          {"name", PropertyName(call.property)},
                          {"tag", call.tag}};
            std::string value;
            // The tag selects the decoding: strings are quoted, int32 values printed, and anything
            // else is traced as bytes with only its size on the console.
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
            // The role is kept here and also set in the runtime, which was told "no role" when the
            // device was added. A hint for an unknown index, or one with another tag, is traced
            // only.
            if (call.property == vr::Prop_ControllerRoleHint_Int32 &&
                call.tag == vr::k_unInt32PropertyTag) {
                if (HostedDevice* device = DeviceAt(index)) {
                    device->role = call.Int32Value();
                    runtime_->SetRole(index,
                                      static_cast<vr::ETrackedControllerRole>(call.Int32Value()));
                    value += std::string(" (") + RoleName(call.Int32Value()) + ")";
                }
            }
            const char* name = PropertyName(call.property);
            // The string from to_string is a temporary, but it lives until the whole call ends, so
            // its c_str() holds while Format reads it.
            Emit(event, call.time, call.frame, "host",
                 Format("device %u: %s = %s", index,
                        *name != '\0' ? name : std::to_string(call.property).c_str(),
                        value.c_str()));
            break;
        }
        case CallKind::ComponentCreated: {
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
            Emit(event, call.time, call.frame, "host",
                 Format("device %u: %s component %s", index, call.scalar ? "scalar" : "boolean",
                        call.text.c_str()));
            break;
        }
        case CallKind::BooleanUpdate:
        case CallKind::ScalarUpdate:
            HandleInput(call);
            break;
        case CallKind::PoseUpdated: {
            // Spares building the pose JSON, which would otherwise happen on every pose, when no
            // trace is open.
            if (trace_.is_open()) {
                Emit({{"event", "pose"},
                      {"device", call.device},
                      {"pose", DriverPoseJson(call.pose)}},
                     call.time, call.frame, "", "");
            }
            if (HostedDevice* device = DeviceAt(call.device)) {
                device->hasPose = true;
                device->pose = call.pose;
                runtime_->SetPose(call.device, TrackedPoseOf(call.pose));
            }
            // Counts frames, not poses: three poses in frame 7 add one. Comparing with the last
            // frame alone is enough as long as the records come in frame order. lastPoseFrame_
            // starts at 0, so poses stamped with frame 0 add nothing.
            if (call.frame != lastPoseFrame_) {
                lastPoseFrame_ = call.frame;
                ++framesWithPose_;
            }
            break;
        }
    }
}

// Every update is traced with its path and value; only a boolean update on one of the button paths
// also changes a button and gives a console text.
void Session::HandleInput(const HostCall& call) {
    Json event = {{"event", "input"}, {"path", call.text}};
    if (call.kind == CallKind::BooleanUpdate) {
        event["value"] = call.boolValue;
    } else {
        event["value"] = call.value;
    }
    std::string line;
    // The trigger's analogue value is held apart from the buttons; its click has its own path and
    // is counted below.
    if (call.text == kFireValuePath) {
        fireValue_ = call.value;
    }
    // The paths differ, so at most one button matches. A scalar update or an unlisted path matches
    // none and leaves the line empty.
    for (int i = 0; i < kButtonCount; ++i) {
        if (call.kind != CallKind::BooleanUpdate || call.text != kInputPaths[i]) {
            continue;
        }
        ButtonState& button = buttons_[static_cast<std::size_t>(i)];
        const char* name = ButtonName(static_cast<Button>(i));
        button.down = call.boolValue;
        if (call.boolValue) {
            // Each true update counts, without a look at the previous state, so a repeated true
            // would be a second press.
            ++button.presses;
            line = Format("%s pressed", name);
            // The press answers the latest notification sent for it; earlier ones fell into it.
            if (!button.notifications.empty()) {
                const double latency = std::chrono::duration<double, std::milli>(
                                           call.time - button.notifications.back())
                                           .count();
                latencies_.push_back(latency);
                event["latency_ms"] = latency;
                line += Format(" (%.1f ms after the notification)", latency);
                // All are dropped, not just the one answered. With notifications at 100 ms and 150
                // ms and a press at 190 ms, the latency is 40 ms, and a further press without a
                // new notification gets none.
                button.notifications.clear();
            }
        } else {
            ++button.releases;
            line = Format("%s released", name);
        }
    }
    Emit(event, call.time, call.frame, "input", line);
}

}  // namespace sim::detail
