// The parts of a vrserver session, shared by the files that implement them: the Session class
// and what it keeps of the driver's devices, the BLE link, the relay, the pistol and the scenario.
//
//     session.cpp           set-up, the frame loop and shut-down
//     session_host.cpp      the calls the driver makes on its host
//     session_link.cpp      the BLE link's state from the driver's log, and the relay process
//     session_scenario.cpp  the scenario player and the simulated devices' motion
//     session_status.cpp    the status block (live) or status lines (plain)
//     session_trace.cpp     the trace file and the lines that scroll
//     session_summary.cpp   the summary at the end
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/host/driver_host.h"
#include "sim/radio/sim_radio.h"
#include "sim/runtime/runtime_state.h"
#include "sim/vrserver/console_view.h"
#include "sim/vrserver/scenario.h"
#include "sim/vrserver/session.h"

namespace sim::detail {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr auto kPlainStatusInterval = std::chrono::seconds(5);

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

const char* RoleName(int32_t role);

Json PoseJson(const vr::TrackedDevicePose_t& pose);
Json DriverPoseJson(const vr::DriverPose_t& pose);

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

const char* LinkStateName(LinkState state);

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
    // Set-up, frames and shut-down (session.cpp).
    bool Start();
    void Frame(Clock::time_point now);
    void Stop();
    void Unload();

    // The driver's calls on its host, queued from any thread and handled on this one
    // (session_host.cpp).
    void Queue(const HostCall& call);
    void Drain();
    void Handle(const HostCall& call);
    void HandleInput(const HostCall& call);
    HostedDevice* DeviceAt(uint32_t index);

    // The link from the driver's log lines, and the relay process (session_link.cpp).
    void HandleLog(const HostCall& call);
    void WatchRelay(Clock::time_point now, bool force = false);

    // The scenario player and the simulated devices (session_scenario.cpp).
    // When the next scenario action is due; none while waiting or when all have run.
    std::optional<Clock::time_point> NextActionDue() const;
    void RunScenario(Clock::time_point now);
    void Execute(const Action& action, Clock::time_point now);
    void MoveTrackers(Clock::time_point now);
    void Advertise(Clock::time_point now);
    double ScenarioSeconds(Clock::time_point now) const {
        double waited = waitedSeconds_;
        if (waiting_) {
            waited += Seconds(now) - Seconds(waitStart_);
        }
        return Seconds(now) - waited;
    }

    // The status block or line (session_status.cpp).
    void ShowStatus(Clock::time_point now, bool force = false);

    // The trace and the lines that scroll (session_trace.cpp).
    bool OpenTrace();
    double Seconds(Clock::time_point time) const {
        return std::chrono::duration<double>(time - start_).count();
    }
    void Emit(const Json& event, Clock::time_point time, uint64_t frame, const std::string& source,
              const std::string& line);
    void Say(const std::string& source, const std::string& line);

    // The summary at the end (session_summary.cpp).
    void Summarize();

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

}  // namespace sim::detail
