#include "session.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_processes.h"
#include "console.h"
#include "console_view.h"
#include "driver_host.h"
#include "motion.h"
#include "names.h"
#include "runtime_state.h"
#include "sim_radio.h"
#include "text.h"

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// How often the pistol advertises while a scan is on, and how often the session looks at the
// relay and redraws its status.
constexpr auto kAdvertisingInterval = std::chrono::milliseconds(100);
constexpr auto kRelayCheckInterval = std::chrono::milliseconds(100);
constexpr auto kLiveStatusInterval = std::chrono::milliseconds(200);
constexpr auto kPlainStatusInterval = std::chrono::seconds(5);
constexpr auto kRadioQuietTimeout = std::chrono::seconds(10);

// The driver's devices come after the simulated ones.
constexpr uint32_t kFirstDriverDevice = kSimulatedDeviceCount;

const char* const kInputPaths[kButtonCount] = {"/input/fire/click", "/input/eject_mag/click",
                                               "/input/load_mag/click"};
const char kFireValuePath[] = "/input/fire/value";

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    return text;
}

bool StartsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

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

Json PoseJson(const vr::TrackedDevicePose_t& pose) {
    Json matrix = Json::array();
    for (const auto& row : pose.mDeviceToAbsoluteTracking.m) {
        for (float value : row) {
            matrix.push_back(value);
        }
    }
    return {{"matrix", matrix},
            {"velocity", {pose.vVelocity.v[0], pose.vVelocity.v[1], pose.vVelocity.v[2]}},
            {"angular_velocity",
             {pose.vAngularVelocity.v[0], pose.vAngularVelocity.v[1], pose.vAngularVelocity.v[2]}},
            {"result", static_cast<int>(pose.eTrackingResult)},
            {"valid", pose.bPoseIsValid},
            {"connected", pose.bDeviceIsConnected}};
}

Json DriverPoseJson(const vr::DriverPose_t& pose) {
    return {{"position", {pose.vecPosition[0], pose.vecPosition[1], pose.vecPosition[2]}},
            {"rotation", {pose.qRotation.w, pose.qRotation.x, pose.qRotation.y, pose.qRotation.z}},
            {"velocity", {pose.vecVelocity[0], pose.vecVelocity[1], pose.vecVelocity[2]}},
            {"angular_velocity",
             {pose.vecAngularVelocity[0], pose.vecAngularVelocity[1], pose.vecAngularVelocity[2]}},
            {"result", static_cast<int>(pose.result)},
            {"valid", pose.poseIsValid},
            {"connected", pose.deviceIsConnected}};
}

std::string PlaceText(const vr::HmdMatrix34_t& matrix) {
    double yaw, pitch, roll;
    AnglesOf(matrix, yaw, pitch, roll);
    return Format("x %+.3f y %+.3f z %+.3f  yaw %+6.1f pitch %+6.1f roll %+6.1f", matrix.m[0][3],
                  matrix.m[1][3], matrix.m[2][3], yaw, pitch, roll);
}

enum class LinkState {
    Off,
    Starting,
    Scanning,
    ScanStopped,
    Found,
    Connecting,
    Connected,
    Lost,
    Failed
};

const char* LinkStateName(LinkState state) {
    switch (state) {
        case LinkState::Off:
            return "off";
        case LinkState::Starting:
            return "starting";
        case LinkState::Scanning:
            return "scanning";
        case LinkState::ScanStopped:
            return "scan stopped";
        case LinkState::Found:
            return "pistol found";
        case LinkState::Connecting:
            return "connecting";
        case LinkState::Connected:
            return "connected";
        case LinkState::Lost:
            return "lost";
        case LinkState::Failed:
            return "connection failed";
    }
    return "";
}

struct Tracker {
    SimulatedDevice which = SimulatedDevice::Headset;
    vr::ETrackedDeviceClass deviceClass = vr::TrackedDeviceClass_Invalid;
    vr::ETrackedControllerRole role = vr::TrackedControllerRole_Invalid;
    bool connected = true;
    bool changed = true;  // a pose the trace has not had yet
    std::optional<Path> path;
    double pathStart = 0.0;
    vr::TrackedDevicePose_t pose{};
};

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

struct ButtonState {
    bool down = false;
    int presses = 0;
    int releases = 0;
    std::vector<Clock::time_point> notifications;  // sent, not yet seen as a press
};

struct PistolState {
    bool present = false;
    std::string name;
    uint64_t address = 0;
    bool advertising = false;
    Clock::time_point nextAdvertisement{};
    std::vector<uint64_t> addresses;  // every peripheral put on the air
};

struct RelayState {
    uint32_t id = 0;
    bool running = false;
    bool ended = false;
    std::string exit;  // how it ended
    uint64_t lastQueries = 0;
    double passesPerSecond = 0.0;
    Clock::time_point lastRate{};
};

class Session {
public:
    explicit Session(const SessionOptions& options)
        : options_(options),
          view_(stdout, options.live, options.columns),
          period_(std::chrono::duration_cast<Clock::duration>(
              std::chrono::duration<double>(1.0 / options.rate))) {}

    int Run();

private:
    // ---- Set-up and shut-down ----
    bool OpenTrace();
    bool Start();
    void Stop();
    void Unload();

    // ---- Frames ----
    void Frame(Clock::time_point now);
    // When the next scenario action is due; none while waiting or when all have run.
    std::optional<Clock::time_point> NextActionDue() const;
    void RunScenario(Clock::time_point now);
    void Execute(const Action& action, Clock::time_point now);
    void MoveTrackers(Clock::time_point now);
    void Advertise(Clock::time_point now);
    void WatchRelay(Clock::time_point now, bool force = false);
    void ShowStatus(Clock::time_point now, bool force = false);

    // ---- Host records ----
    void Queue(const HostCall& call);
    void Drain();
    void Handle(const HostCall& call);
    void HandleLog(const HostCall& call);
    void HandleInput(const HostCall& call);
    HostedDevice* DeviceAt(uint32_t index);

    // ---- Output ----
    double Seconds(Clock::time_point time) const {
        return std::chrono::duration<double>(time - start_).count();
    }
    void Emit(Json event, Clock::time_point time, uint64_t frame, const std::string& source,
              const std::string& line);
    void Say(const std::string& source, const std::string& line);
    void Summarize();

    double ScenarioSeconds(Clock::time_point now) const {
        double waited = waitedSeconds_;
        if (waiting_) {
            waited += Seconds(now) - Seconds(waitStart_);
        }
        return Seconds(now) - waited;
    }

    const SessionOptions& options_;
    ConsoleView view_;
    const Clock::duration period_;
    Clock::time_point start_ = Clock::now();
    uint64_t frame_ = 0;

    std::ofstream trace_;
    std::unique_ptr<RuntimeState> runtime_;
    DriverHost host_;
    std::unique_ptr<DriverModule> module_;
    vr::IServerTrackedDeviceProvider* provider_ = nullptr;
    bool initialised_ = false;
    Radio& radio_ = Radio::Get();

    std::mutex queueMutex_;
    std::vector<HostCall> queue_;

    std::array<Tracker, kSimulatedDeviceCount> trackers_{};
    std::vector<HostedDevice> devices_;
    PistolState pistol_;
    RelayState relay_;
    bool relayTerminated_ = false;  // the driver said so
    LinkState link_ = LinkState::Off;
    LinkState linkAtEnd_ = LinkState::Off;  // when the session stopped, before deactivation
    int connections_ = 0;
    int linkLosses_ = 0;
    bool radioOn_ = true;  // the scenario's radio off / on
    std::array<ButtonState, kButtonCount> buttons_{};
    double fireValue_ = 0.0;
    std::vector<double> latencies_;  // milliseconds

    // Scenario.
    // Drives the actions' offsets; given (--seed) or drawn, and written to the trace and the
    // summary so that a run can be replayed.
    const uint32_t seed_ = options_.seed ? *options_.seed : std::random_device{}();
    std::vector<double> offsets_;  // seconds after its time that each action runs
    std::size_t nextAction_ = 0;
    bool waiting_ = false;
    const Action* waitAction_ = nullptr;
    Clock::time_point waitStart_{};
    double waitedSeconds_ = 0.0;
    int waitsMet_ = 0;
    int waitsTimedOut_ = 0;
    int actionsRun_ = 0;
    std::string endedBy_;

    // Frames.
    uint64_t skippedFrames_ = 0;
    Clock::time_point firstFrame_{};
    Clock::time_point lastFrame_{};
    uint64_t framesWithPose_ = 0;
    uint64_t lastPoseFrame_ = 0;
    Clock::time_point nextRelayCheck_{};
    Clock::time_point nextStatus_{};
    Clock::time_point rateStart_{};
    uint64_t rateFrames_ = 0;
    double measuredRate_ = 0.0;
};

// ---- Output -------------------------------------------------------------------------------------

void Session::Emit(Json event, Clock::time_point time, uint64_t frame, const std::string& source,
                   const std::string& line) {
    if (trace_.is_open()) {
        Json record = {{"t", std::round(Seconds(time) * 1e6) / 1e6}, {"frame", frame}};
        if (event.is_object()) {
            record.update(event);
        }
        trace_ << record.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
    }
    if (!line.empty()) {
        view_.Line(Format("%8.3f %6llu  %-6s %s", Seconds(time),
                          static_cast<unsigned long long>(frame), source.c_str(), line.c_str()));
    }
}

void Session::Say(const std::string& source, const std::string& line) {
    Emit({{"event", "note"}, {"source", source}, {"text", line}}, Clock::now(), frame_, source,
         line);
}

// ---- Set-up -------------------------------------------------------------------------------------

bool Session::OpenTrace() {
    if (options_.tracePath.empty()) {
        return true;
    }
    trace_.open(options_.tracePath, std::ios::out | std::ios::trunc);
    if (!trace_) {
        std::fprintf(stderr, "vrserver: cannot write the trace file %s\n",
                     options_.tracePath.string().c_str());
        return false;
    }
    return true;
}

bool Session::Start() {
    start_ = Clock::now();
    Json begin = {{"event", "session_start"},
                  {"driver_folder", options_.driverFolder.string()},
                  {"rate", options_.rate},
                  {"scenario", options_.scenario ? options_.scenario->fileName : ""},
                  {"seed", seed_}};
    const std::string scenarioName = options_.scenario && !options_.scenario->fileName.empty()
                                         ? "scenario " + options_.scenario->fileName
                                         : std::string("no scenario: runs until stopped");
    Emit(
        begin, start_, 0, "vrserver",
        Format("driver folder %s, %g frames per second, %s, seed %u",
               options_.driverFolder.string().c_str(), options_.rate, scenarioName.c_str(), seed_));

    // The runtime first: the relay that activation starts connects to it at once.
    runtime_ = std::make_unique<RuntimeState>();
    if (!runtime_->IsPublished()) {
        std::fprintf(stderr, "vrserver: cannot publish the simulated runtime\n");
        return false;
    }
    const vr::ETrackedDeviceClass classes[kSimulatedDeviceCount] = {
        vr::TrackedDeviceClass_HMD, vr::TrackedDeviceClass_Controller,
        vr::TrackedDeviceClass_Controller};
    const vr::ETrackedControllerRole roles[kSimulatedDeviceCount] = {
        vr::TrackedControllerRole_Invalid, vr::TrackedControllerRole_LeftHand,
        vr::TrackedControllerRole_RightHand};
    for (int i = 0; i < kSimulatedDeviceCount; ++i) {
        Tracker& tracker = trackers_[static_cast<std::size_t>(i)];
        tracker.which = static_cast<SimulatedDevice>(i);
        tracker.deviceClass = classes[i];
        tracker.role = roles[i];
        tracker.path = DefaultPath(tracker.which);
        tracker.pose =
            tracker.path ? PoseOnPath(*tracker.path, 0.0) : PoseAt(HomePlacement(tracker.which));
        runtime_->SetDevice(static_cast<uint32_t>(i), tracker.deviceClass, tracker.role,
                            tracker.pose);
    }
    runtime_->SetServerUp(true);

    std::string error;
    module_ = DriverModule::Load(options_.driverFolder, error);
    if (!module_) {
        std::fprintf(stderr, "vrserver: cannot load the driver folder %s: %s\n",
                     options_.driverFolder.string().c_str(), error.c_str());
        return false;
    }
    Json loaded = {{"event", "driver_loaded"},
                   {"name", module_->Name()},
                   {"binary", module_->BinaryPath().string()},
                   {"always_activate", module_->AlwaysActivate()}};
    Emit(loaded, Clock::now(), 0, "host",
         Format("loaded %s (driver \"%s\")", module_->BinaryPath().string().c_str(),
                module_->Name().c_str()));
    if (!module_->AlwaysActivate()) {
        Say("host",
            "warning: the manifest's alwaysActivate is not true: SteamVR would not activate this "
            "driver beside another driver's headset");
    }
    provider_ = module_->Provider();
    if (provider_ == nullptr) {
        std::fprintf(stderr, "vrserver: the driver does not provide %s\n",
                     vr::IServerTrackedDeviceProvider_Version);
        return false;
    }

    host_.SetKeepingRecords(false);
    host_.SetObserver([this](const HostCall& call) { Queue(call); });
    const vr::EVRInitError initError = provider_->Init(host_.Context());
    Drain();
    Emit({{"event", "init"}, {"result", static_cast<int>(initError)}}, Clock::now(), 0, "host",
         Format("Init: %d", static_cast<int>(initError)));
    if (initError != vr::VRInitError_None) {
        std::fprintf(stderr, "vrserver: the driver's Init failed with error %d\n",
                     static_cast<int>(initError));
        return false;
    }
    initialised_ = true;
    for (HostedDevice& device : devices_) {
        const vr::EVRInitError result = device.driver->Activate(device.index);
        device.active = true;
        Drain();
        Emit(
            {{"event", "activate"}, {"device", device.index}, {"result", static_cast<int>(result)}},
            Clock::now(), 0, "host",
            Format("Activate(%u) of %s: %d", device.index, device.serial.c_str(),
                   static_cast<int>(result)));
    }
    WatchRelay(Clock::now(), true);
    return true;
}

// ---- Shut-down ----------------------------------------------------------------------------------

void Session::Stop() {
    if (!initialised_) {
        return;
    }
    WatchRelay(Clock::now(), true);
    const bool relayWasRunning = relay_.running;
    for (auto device = devices_.rbegin(); device != devices_.rend(); ++device) {
        if (!device->active) {
            continue;
        }
        device->driver->Deactivate();
        device->active = false;
        Drain();
        Emit({{"event", "deactivate"}, {"device", device->index}}, Clock::now(), frame_, "host",
             Format("Deactivate(%u)", device->index));
    }
    // The driver ends its relay at deactivation, and collects it.
    if (relay_.id != 0 && relayWasRunning) {
        const platform::ChildStatus status = platform::PeekChildProcess(relay_.id);
        Json exit = {{"event", "relay_exit"}, {"pid", relay_.id}};
        if (relayTerminated_ && status.state != platform::ChildState::Running) {
            // On Linux the driver has collected it; on Windows its process object may outlive
            // the driver's handles for a moment, showing the exit code it was terminated with.
            relay_.exit = "terminated by the driver at deactivation";
            exit["how"] = "terminated";
            if (status.state == platform::ChildState::Exited) {
                exit["code"] = status.exitCode;
            }
        } else if (status.state == platform::ChildState::Gone) {
            relay_.exit = "ended by itself, collected by the driver at deactivation";
            exit["how"] = "gone";
        } else if (status.state == platform::ChildState::Exited) {
            relay_.exit = "ended at deactivation, not collected by the driver";
            exit["how"] = "exited";
            exit["code"] = status.exitCode;
            exit["signal"] = status.signal;
        } else {
            relay_.exit = "still running after deactivation (it ends with this process)";
            exit["how"] = "running";
        }
        relay_.running = false;
        relay_.ended = true;
        Emit(exit, Clock::now(), frame_, "relay",
             Format("pid %u %s", relay_.id, relay_.exit.c_str()));
    }
    provider_->Cleanup();
    initialised_ = false;
    Drain();
    Emit({{"event", "cleanup"}}, Clock::now(), frame_, "host", "Cleanup");
}

void Session::Unload() {
    // Handlers of the driver that the radio still has queued must run before the code goes.
    pistol_.advertising = false;
    radio_.WaitUntilIdle(kRadioQuietTimeout);
    for (uint64_t address : pistol_.addresses) {
        radio_.RemovePeripheral(address);
    }
    if (module_) {
        module_->Unload();
        module_.reset();
        Emit({{"event", "unload"}}, Clock::now(), frame_, "host", "driver unloaded");
    }
    host_.SetObserver(nullptr);
    runtime_.reset();
}

// ---- Host records -------------------------------------------------------------------------------

void Session::Queue(const HostCall& call) {
    std::lock_guard lock(queueMutex_);
    queue_.push_back(call);
}

void Session::Drain() {
    std::vector<HostCall> calls;
    {
        std::lock_guard lock(queueMutex_);
        calls.swap(queue_);
    }
    for (const HostCall& call : calls) {
        Handle(call);
    }
}

HostedDevice* Session::DeviceAt(uint32_t index) {
    for (HostedDevice& device : devices_) {
        if (device.index == index) {
            return &device;
        }
    }
    return nullptr;
}

void Session::Handle(const HostCall& call) {
    switch (call.kind) {
        case CallKind::InterfaceRequest:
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
            const auto index = static_cast<uint32_t>(call.container - DriverHost::ContainerFor(0));
            Json event = {{"event", "property"},
                          {"device", index},
                          {"property", call.property},
                          {"name", PropertyName(call.property)},
                          {"tag", call.tag}};
            std::string value;
            if (call.tag == vr::k_unStringPropertyTag) {
                event["value"] = call.StringValue();
                value = "\"" + call.StringValue() + "\"";
            } else if (call.tag == vr::k_unInt32PropertyTag) {
                event["value"] = call.Int32Value();
                value = std::to_string(call.Int32Value());
            } else {
                event["bytes"] = call.bytes;
                value = std::to_string(call.bytes.size()) + " bytes";
            }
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
            if (call.frame != lastPoseFrame_) {
                lastPoseFrame_ = call.frame;
                ++framesWithPose_;
            }
            break;
        }
    }
}

void Session::HandleLog(const HostCall& call) {
    const std::string& text = call.text;
    Emit({{"event", "log"}, {"text", text}}, call.time, call.frame, "driver", text);
    const LinkState before = link_;
    if (text == "Trovalin Running") {
        link_ = LinkState::Starting;
    } else if (text == "Starting the advertisement watcher.") {
        link_ = LinkState::Scanning;
    } else if (text == "Target device found.") {
        link_ = LinkState::Found;
    } else if (StartsWith(text, "Connecting to device: ")) {
        link_ = LinkState::Connecting;
    } else if (text == "Device successfully connected.") {
        link_ = LinkState::Connected;
        ++connections_;
    } else if (StartsWith(text, "Disconnected from device: ")) {
        link_ = LinkState::Lost;
        ++linkLosses_;
    } else if (text == "Device connection lost.") {
        link_ = LinkState::Lost;
    } else if ((text == "Watcher stopped." && link_ == LinkState::Scanning) ||
               text == "Failed to start the advertisement watcher.") {
        // The platform ended the scan; the driver starts it again quietly while that fails.
        link_ = LinkState::ScanStopped;
    } else if (text == "Connection attempt failed with a platform error." ||
               StartsWith(text, "Failed to connect to device: ") ||
               text == "Failed to get GATT services." ||
               StartsWith(text, "Failed to get characteristics for service: ") ||
               text == "Target characteristic not found." ||
               text == "Target device address is invalid.") {
        link_ = LinkState::Failed;
    }
    if (link_ != before) {
        Emit({{"event", "link"}, {"state", LinkStateName(link_)}}, call.time, call.frame, "", "");
    }
    if (text == "PoseRelay process terminated.") {
        relayTerminated_ = true;
    }
    if (text == "PoseRelay process started.") {
        WatchRelay(Clock::now(), true);
    } else if (text == "CreateProcess failed." && relay_.id == 0) {
        relay_.ended = true;  // nothing to look for
        relay_.exit = "never started";
    }
}

void Session::HandleInput(const HostCall& call) {
    Json event = {{"event", "input"}, {"path", call.text}};
    if (call.kind == CallKind::BooleanUpdate) {
        event["value"] = call.boolValue;
    } else {
        event["value"] = call.value;
    }
    std::string line;
    if (call.text == kFireValuePath) {
        fireValue_ = call.value;
    }
    for (int i = 0; i < kButtonCount; ++i) {
        if (call.kind != CallKind::BooleanUpdate || call.text != kInputPaths[i]) {
            continue;
        }
        ButtonState& button = buttons_[static_cast<std::size_t>(i)];
        const char* name = ButtonName(static_cast<Button>(i));
        button.down = call.boolValue;
        if (call.boolValue) {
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
                button.notifications.clear();
            }
        } else {
            ++button.releases;
            line = Format("%s released", name);
        }
    }
    Emit(event, call.time, call.frame, "input", line);
}

// ---- Frames -------------------------------------------------------------------------------------

void Session::Frame(Clock::time_point now) {
    MoveTrackers(now);
    Advertise(now);
    provider_->RunFrame();
    Drain();
    WatchRelay(now);
    // A scan the driver started again without a line (after failures it stays quiet) is seen on
    // the radio.
    if (link_ == LinkState::ScanStopped && radio_.AnyWatcherStarted()) {
        link_ = LinkState::Scanning;
        Emit({{"event", "link"}, {"state", LinkStateName(link_)}}, now, frame_, "", "");
    }
    if (rateStart_ == Clock::time_point{}) {
        rateStart_ = now;
        rateFrames_ = frame_;
    } else if (now - rateStart_ >= std::chrono::seconds(1)) {
        measuredRate_ = static_cast<double>(frame_ - rateFrames_) /
                        std::chrono::duration<double>(now - rateStart_).count();
        rateStart_ = now;
        rateFrames_ = frame_;
    }
    ShowStatus(now);
    view_.Flush();
    if (trace_.is_open()) {
        trace_.flush();
    }
}

std::optional<Clock::time_point> Session::NextActionDue() const {
    if (!options_.scenario || waiting_ || !endedBy_.empty() ||
        nextAction_ >= options_.scenario->actions.size()) {
        return std::nullopt;
    }
    const double seconds =
        options_.scenario->actions[nextAction_].time + waitedSeconds_ + offsets_[nextAction_];
    return start_ + std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(seconds));
}

void Session::RunScenario(Clock::time_point now) {
    if (!options_.scenario) {
        return;
    }
    const std::vector<Action>& actions = options_.scenario->actions;
    if (waiting_) {
        const double waited = Seconds(now) - Seconds(waitStart_);
        const bool met = link_ == LinkState::Connected;
        if (met || waited >= waitAction_->timeout) {
            waiting_ = false;
            waitedSeconds_ += waited;
            (met ? waitsMet_ : waitsTimedOut_) += 1;
            Emit({{"event", "wait"}, {"line", waitAction_->line}, {"met", met}, {"waited", waited}},
                 now, frame_, "scene",
                 met ? Format("the link is up after %.2f s of waiting", waited)
                     : Format("gave up waiting for the link after %.1f s (line %d)", waited,
                              waitAction_->line));
            ++nextAction_;
        }
    }
    for (std::optional<Clock::time_point> due = NextActionDue(); due && now >= *due;
         due = NextActionDue()) {
        const Action& action = actions[nextAction_];
        Execute(action, now);
        if (!waiting_) {
            ++nextAction_;
        }
    }
}

void Session::Execute(const Action& action, Clock::time_point now) {
    ++actionsRun_;
    Json event = {{"event", "action"},
                  {"line", action.line},
                  {"action", action.text},
                  {"scenario_time", action.time}};
    std::string note;
    switch (action.kind) {
        case ActionKind::PistolAdvertise: {
            if (!pistol_.present || pistol_.address != action.address ||
                pistol_.name != action.name) {
                Peripheral pistol = PistolPeripheral(action.address);
                pistol.name = platform::Utf8ToUtf16(action.name);
                radio_.AddPeripheral(pistol);
                if (std::find(pistol_.addresses.begin(), pistol_.addresses.end(), action.address) ==
                    pistol_.addresses.end()) {
                    pistol_.addresses.push_back(action.address);
                }
            }
            pistol_.present = true;
            pistol_.name = action.name;
            pistol_.address = action.address;
            pistol_.advertising = true;
            pistol_.nextAdvertisement = now;
            event["name"] = action.name;
            event["address"] = FormatAddress(action.address);
            break;
        }
        case ActionKind::PistolStopAdvertising:
            pistol_.advertising = false;
            break;
        case ActionKind::PistolNotify:
            event["bytes"] = action.bytes;
            event["link"] = LinkStateName(link_);
            if (action.button != Button::None) {
                event["button"] = ButtonName(action.button);
            }
            if (!pistol_.present) {
                note = " (no pistol on the air)";
                break;
            }
            if (link_ != LinkState::Connected) {
                note = Format(" (the link is %s)", LinkStateName(link_));
            }
            if (action.button != Button::None) {
                buttons_[static_cast<std::size_t>(action.button)].notifications.push_back(
                    Clock::now());
            }
            radio_.Notify(pistol_.address, action.bytes);
            break;
        case ActionKind::PistolLinkLoss:
            if (pistol_.present) {
                radio_.DropLink(pistol_.address);
            } else {
                note = " (no pistol on the air)";
            }
            break;
        case ActionKind::RadioOff:
            radio_.RadioOff();
            radioOn_ = false;
            break;
        case ActionKind::RadioOn:
            radio_.RadioOn();
            radioOn_ = true;
            break;
        case ActionKind::PistolFault:
            event["operation"] = OperationName(action.operation);
            event["times"] = action.times;
            event["skip"] = action.skip;
            radio_.FailNext(action.operation, action.times, action.skip);
            break;
        case ActionKind::DevicePose: {
            Tracker& tracker = trackers_[static_cast<std::size_t>(action.device)];
            tracker.path.reset();
            tracker.pose = PoseAt(action.placement);
            tracker.changed = true;
            if (tracker.connected) {
                runtime_->SetPose(static_cast<uint32_t>(action.device), tracker.pose);
            }
            break;
        }
        case ActionKind::DevicePath: {
            Tracker& tracker = trackers_[static_cast<std::size_t>(action.device)];
            tracker.path = action.path;
            tracker.pathStart = Seconds(now);
            break;
        }
        case ActionKind::DeviceRole: {
            Tracker& tracker = trackers_[static_cast<std::size_t>(action.device)];
            tracker.role = action.role;
            runtime_->SetRole(static_cast<uint32_t>(action.device), action.role);
            event["role"] = static_cast<int>(action.role);
            break;
        }
        case ActionKind::DeviceDisconnect: {
            Tracker& tracker = trackers_[static_cast<std::size_t>(action.device)];
            tracker.connected = false;
            tracker.changed = true;
            runtime_->SetPose(static_cast<uint32_t>(action.device), DisconnectedPose());
            break;
        }
        case ActionKind::DeviceConnect: {
            Tracker& tracker = trackers_[static_cast<std::size_t>(action.device)];
            tracker.connected = true;
            tracker.changed = true;
            runtime_->SetPose(static_cast<uint32_t>(action.device), tracker.pose);
            break;
        }
        case ActionKind::RelayKill:
            WatchRelay(now, true);
            if (relay_.running && platform::KillChildProcess(relay_.id)) {
                event["pid"] = relay_.id;
            } else {
                note = " (no relay running)";
            }
            break;
        case ActionKind::WaitConnected:
            if (link_ != LinkState::Connected) {
                waiting_ = true;
                waitAction_ = &action;
                waitStart_ = now;
            } else {
                ++waitsMet_;
                note = " (it is)";
            }
            break;
        case ActionKind::End:
            endedBy_ = Format("the scenario's end (line %d)", action.line);
            break;
    }
    Emit(event, now, frame_, "scene", action.text + note);
}

void Session::MoveTrackers(Clock::time_point now) {
    Json poses = Json::object();
    for (std::size_t i = 0; i < trackers_.size(); ++i) {
        Tracker& tracker = trackers_[i];
        if (tracker.connected && tracker.path) {
            tracker.pose = PoseOnPath(*tracker.path, Seconds(now) - tracker.pathStart);
            runtime_->SetPose(static_cast<uint32_t>(i), tracker.pose);
            tracker.changed = true;
        }
        if (tracker.changed) {
            poses[DeviceName(tracker.which)] =
                PoseJson(tracker.connected ? tracker.pose : DisconnectedPose());
            tracker.changed = false;
        }
    }
    if (trace_.is_open() && !poses.empty()) {
        Emit({{"event", "tracking"}, {"devices", poses}}, now, frame_, "", "");
    }
}

void Session::Advertise(Clock::time_point now) {
    if (!pistol_.present || !pistol_.advertising || now < pistol_.nextAdvertisement) {
        return;
    }
    radio_.Advertise(pistol_.address);
    pistol_.nextAdvertisement = now + kAdvertisingInterval;
}

void Session::WatchRelay(Clock::time_point now, bool force) {
    if (!force && now < nextRelayCheck_) {
        return;
    }
    nextRelayCheck_ = now + kRelayCheckInterval;
    if (relay_.id == 0 && !relay_.ended) {
        uint32_t id = 0;
        if (!platform::FindChildProcess(platform::kRelayExecutableName, id)) {
            return;
        }
        relay_.id = id;
        relay_.running = true;
        relay_.lastQueries = runtime_->PoseQueries();
        relay_.lastRate = now;
        Emit({{"event", "relay_start"}, {"pid", id}}, now, frame_, "relay",
             Format("started, pid %u", id));
    }
    if (!relay_.running) {
        return;
    }
    const platform::ChildStatus status = platform::PeekChildProcess(relay_.id);
    if (status.state == platform::ChildState::Running) {
        const double elapsed = std::chrono::duration<double>(now - relay_.lastRate).count();
        if (elapsed >= 1.0) {
            const uint64_t queries = runtime_->PoseQueries();
            relay_.passesPerSecond = static_cast<double>(queries - relay_.lastQueries) / elapsed;
            relay_.lastQueries = queries;
            relay_.lastRate = now;
        }
        return;
    }
    relay_.running = false;
    relay_.ended = true;
    Json exit = {{"event", "relay_exit"}, {"pid", relay_.id}};
    if (status.state == platform::ChildState::Exited) {
        exit["how"] = status.signal != 0 ? "killed" : "exited";
        exit["code"] = status.exitCode;
        exit["signal"] = status.signal;
        relay_.exit = status.signal != 0
                          ? Format("killed by signal %d during the session", status.signal)
                          : Format("exited by itself with code %d", status.exitCode);
    } else {
        exit["how"] = "gone";
        relay_.exit = "gone during the session";
    }
    Emit(exit, now, frame_, "relay", Format("pid %u %s", relay_.id, relay_.exit.c_str()));
}

void Session::ShowStatus(Clock::time_point now, bool force) {
    if (!force && now < nextStatus_) {
        return;
    }
    nextStatus_ =
        now + (view_.Live() ? std::chrono::duration_cast<Clock::duration>(kLiveStatusInterval)
                            : std::chrono::duration_cast<Clock::duration>(kPlainStatusInterval));
    const Tracker& right = trackers_[static_cast<std::size_t>(SimulatedDevice::Right)];
    const HostedDevice* pistolDevice = devices_.empty() ? nullptr : &devices_.front();
    std::string relay =
        relay_.running ? Format("running, pid %u, %.0f passes/s", relay_.id, relay_.passesPerSecond)
        : relay_.ended ? "ended: " + relay_.exit
                       : std::string("not started");
    std::string pistolPose = "no pose published yet";
    if (pistolDevice != nullptr && pistolDevice->hasPose) {
        const vr::TrackedDevicePose_t pose = TrackedPoseOf(pistolDevice->pose);
        pistolPose = PlaceText(pose.mDeviceToAbsoluteTracking) +
                     (pistolDevice->pose.poseIsValid ? "" : "  (not valid)");
    }
    std::string rightPose = right.connected ? PlaceText(right.pose.mDeviceToAbsoluteTracking)
                                            : std::string("disconnected");
    if (view_.Live()) {
        view_.SetColumns(platform::TerminalColumns());  // the terminal may have been resized
    } else {
        view_.Line(Format("%8.3f %6llu  %-6s %.1f Hz, link %s%s, relay %s; right %s; pistol %s",
                          Seconds(now), static_cast<unsigned long long>(frame_), "status",
                          measuredRate_, LinkStateName(link_), radioOn_ ? "" : " (radio off)",
                          relay.c_str(), rightPose.c_str(), pistolPose.c_str()));
        return;
    }
    std::string scenario = "none: runs until Ctrl-C";
    if (options_.scenario && !options_.scenario->fileName.empty()) {
        const std::vector<Action>& actions = options_.scenario->actions;
        if (waiting_) {
            scenario = Format("waiting for the link (%.1f s of %.0f s)",
                              Seconds(now) - Seconds(waitStart_), waitAction_->timeout);
        } else if (nextAction_ < actions.size()) {
            const Action& next = actions[nextAction_];
            scenario = Format("at %.1f s, next %.1f s: %s (line %d)", ScenarioSeconds(now),
                              next.time, next.text.c_str(), next.line);
        } else {
            scenario = Format("at %.1f s, all actions done", ScenarioSeconds(now));
        }
    }
    auto key = [](bool down) { return down ? "[#]" : "[ ]"; };
    const std::string pistolAir =
        pistol_.present
            ? Format("%s %s, %s", pistol_.name.c_str(), FormatAddress(pistol_.address).c_str(),
                     pistol_.advertising ? "advertising" : "silent")
            : std::string("not on the air");
    std::vector<std::string> lines = {
        Format("\x1b[1mvrserver\x1b[0m  %.1f s  frame %llu  %.1f Hz (of %g)  %llu skipped",
               Seconds(now), static_cast<unsigned long long>(frame_), measuredRate_, options_.rate,
               static_cast<unsigned long long>(skippedFrames_)),
        Format("  BLE link   %-18s pistol %s, %d connection%s%s", LinkStateName(link_),
               pistolAir.c_str(), connections_, connections_ == 1 ? "" : "s",
               radioOn_ ? "" : "; radio off"),
        Format("  inputs     fire %s %.2f   eject_mag %s   load_mag %s      presses %d / %d / %d",
               key(buttons_[0].down), fireValue_, key(buttons_[1].down), key(buttons_[2].down),
               buttons_[0].presses, buttons_[1].presses, buttons_[2].presses),
        Format("  right      %s  (%s)", rightPose.c_str(), RoleName(right.role)),
        Format("  pistol     %s", pistolPose.c_str()),
        Format("  relay      %s", relay.c_str()),
        Format("  scenario   %s", scenario.c_str()),
    };
    // The escapes of the first line take no room on the screen.
    view_.Status(std::move(lines));
}

// ---- The whole session --------------------------------------------------------------------------

void Session::Summarize() {
    const double seconds = Seconds(Clock::now());
    std::vector<double> sorted = latencies_;
    std::sort(sorted.begin(), sorted.end());
    double median = 0.0;
    if (!sorted.empty()) {
        const std::size_t middle = sorted.size() / 2;
        median =
            sorted.size() % 2 == 1 ? sorted[middle] : 0.5 * (sorted[middle - 1] + sorted[middle]);
    }
    const double maximum = sorted.empty() ? 0.0 : sorted.back();

    Json presses = Json::object(), releases = Json::object();
    for (int i = 0; i < kButtonCount; ++i) {
        presses[ButtonName(static_cast<Button>(i))] = buttons_[static_cast<std::size_t>(i)].presses;
        releases[ButtonName(static_cast<Button>(i))] =
            buttons_[static_cast<std::size_t>(i)].releases;
    }
    Json summary = {
        {"event", "summary"},
        {"seconds", seconds},
        {"frames", frame_},
        {"frames_skipped", skippedFrames_},
        {"frames_with_pose", framesWithPose_},
        {"presses", presses},
        {"releases", releases},
        {"latency_ms", {{"median", median}, {"max", maximum}, {"count", sorted.size()}}},
        {"connections", connections_},
        {"link_losses", linkLosses_},
        {"relay", {{"pid", relay_.id}, {"exit", relay_.exit}}},
        {"actions", actionsRun_},
        {"waits_met", waitsMet_},
        {"waits_timed_out", waitsTimedOut_},
        {"seed", seed_},
        {"ended_by", endedBy_}};
    Emit(summary, Clock::now(), frame_, "", "");

    if (view_.Live()) {
        ShowStatus(Clock::now(), true);  // the block as the session left it
    }
    view_.Finish();
    const double frameSeconds = std::chrono::duration<double>(lastFrame_ - firstFrame_).count();
    const double framesRate =
        frame_ > 1 && frameSeconds > 0.0 ? static_cast<double>(frame_ - 1) / frameSeconds : 0.0;
    const double share =
        frame_ > 0 ? 100.0 * static_cast<double>(framesWithPose_) / static_cast<double>(frame_)
                   : 0.0;
    std::vector<std::string> lines = {
        "",
        "Summary",
        Format("  session    %.1f s, %llu frames at %.1f Hz (%g asked), %llu skipped; ended by %s",
               seconds, static_cast<unsigned long long>(frame_), framesRate, options_.rate,
               static_cast<unsigned long long>(skippedFrames_), endedBy_.c_str()),
        Format("  presses    fire %d, eject_mag %d, load_mag %d (releases %d, %d, %d)",
               buttons_[0].presses, buttons_[1].presses, buttons_[2].presses, buttons_[0].releases,
               buttons_[1].releases, buttons_[2].releases),
        sorted.empty() ? std::string("  latency    no press followed a notification")
                       : Format("  latency    notification to press: median %.1f ms, max %.1f ms "
                                "over %llu press%s",
                                median, maximum, static_cast<unsigned long long>(sorted.size()),
                                sorted.size() == 1 ? "" : "es"),
        Format("  poses      %llu of %llu frames with a published pose (%.1f %%)",
               static_cast<unsigned long long>(framesWithPose_),
               static_cast<unsigned long long>(frame_), share),
        Format("  BLE link   %d connection%s, %d link loss%s, %s at the end", connections_,
               connections_ == 1 ? "" : "s", linkLosses_, linkLosses_ == 1 ? "" : "es",
               LinkStateName(linkAtEnd_)),
        relay_.id != 0
            ? Format("  relay      pid %u, %s", relay_.id,
                     relay_.exit.empty() ? "running" : relay_.exit.c_str())
            : "  relay      " + (relay_.exit.empty() ? std::string("never seen") : relay_.exit),
    };
    if (options_.scenario && !options_.scenario->fileName.empty()) {
        lines.push_back(Format(
            "  scenario   %d of %llu actions run; waits: %d met, %d timed out; seed %u (--seed)",
            actionsRun_, static_cast<unsigned long long>(options_.scenario->actions.size()),
            waitsMet_, waitsTimedOut_, seed_));
    }
    for (const std::string& line : lines) {
        std::printf("%s\n", line.c_str());
    }
    std::fflush(stdout);
}

int Session::Run() {
    if (!OpenTrace()) {
        return kExitUsage;
    }
    if (!Start()) {
        Stop();
        Unload();
        view_.Finish();
        return kExitDriverFailed;
    }

    // Each action runs up to a frame period after its time, at random: scenario times are round
    // numbers, often whole numbers of frames apart, and would otherwise all fall at the same point
    // of a frame, where a real accessory's notifications fall anywhere.
    if (options_.scenario) {
        std::mt19937 random{seed_};
        std::uniform_real_distribution<double> withinFrame(0.0, 1.0 / options_.rate);
        for (std::size_t i = 0; i < options_.scenario->actions.size(); ++i) {
            offsets_.push_back(withinFrame(random));
        }
    }
    const Clock::time_point first = Clock::now();
    Clock::time_point due = first;
    if (!view_.Live()) {
        nextStatus_ = first + kPlainStatusInterval;
    }
    // Frames on a steady clock; scenario actions at their own times in between, so that the
    // pistol's notifications fall anywhere within a frame, as a real accessory's do.
    for (;;) {
        if (platform::StopRequested()) {
            endedBy_ = platform::StopRequestName();
            break;
        }
        if (options_.duration > 0.0 && Seconds(Clock::now()) >= options_.duration) {
            endedBy_ = Format("the --duration of %g s", options_.duration);
            break;
        }
        Clock::time_point wake = due;
        if (const std::optional<Clock::time_point> action = NextActionDue()) {
            wake = std::min(wake, *action);
        }
        if (Clock::now() < wake) {
            std::this_thread::sleep_until(wake);
        }
        const Clock::time_point now = Clock::now();
        Drain();  // what the driver did meanwhile comes before what the scenario does now
        RunScenario(now);
        if (!endedBy_.empty()) {
            break;
        }
        if (now < due) {
            view_.Flush();
            continue;
        }
        // A frame that comes a whole period late lets the ticks it missed go.
        if (now - due >= period_) {
            const auto missed = static_cast<uint64_t>((now - due) / period_);
            skippedFrames_ += missed;
            due += period_ * static_cast<int64_t>(missed);
        }
        ++frame_;
        if (frame_ == 1) {
            firstFrame_ = now;
        }
        lastFrame_ = now;
        host_.SetFrame(frame_);
        Frame(now);
        due += period_;
    }
    Emit({{"event", "session_end"}, {"ended_by", endedBy_}}, Clock::now(), frame_, "vrserver",
         "ending: " + endedBy_);
    view_.Flush();

    linkAtEnd_ = link_;
    Stop();
    Unload();
    link_ = LinkState::Off;  // the driver's BLE thread ended with the deactivation
    Summarize();
    return waitsTimedOut_ > 0 ? kExitWaitTimedOut : kExitOk;
}

}  // namespace

int RunSession(const SessionOptions& options) {
    Session session(options);
    return session.Run();
}

}  // namespace sim
