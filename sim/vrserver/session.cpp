/*
 * Runs one simulator session from start to exit code on a single thread. Run opens the trace, lets
 * Start publish the runtime and bring the driver up, then loops over scenario actions and frames
 * until a stop request, the duration or the scenario ends it, and finally goes through Stop,
 * Unload and Summarize in that order. What the driver calls on its host arrives through an
 * observer that only queues it; Drain later passes each call to the part that keeps that state.
 * The parts hold references to one another, to the clock and to the trace, so they share the
 * session's lifetime.
 */
#include "sim/vrserver/session.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "sim/host/driver_host.h"
#include "sim/radio/sim_radio.h"
#include "sim/runtime/runtime_state.h"
#include "sim/vrserver/console_view.h"
#include "sim/vrserver/session_clock.h"
#include "sim/vrserver/session_devices.h"
#include "sim/vrserver/session_inputs.h"
#include "sim/vrserver/session_link.h"
#include "sim/vrserver/session_relay.h"
#include "sim/vrserver/session_scenario.h"
#include "sim/vrserver/session_status.h"
#include "sim/vrserver/session_summary.h"
#include "sim/vrserver/session_text.h"
#include "sim/vrserver/session_trace.h"

namespace sim {

namespace detail {

namespace {

// Upper limit on how long Unload waits for the radio's queued work before it goes on to remove the
// driver.
constexpr auto kRadioQuietTimeout = std::chrono::seconds(10);

// The session: owns its parts, loads and runs the driver, and hands the driver's calls on its
// host to the part each concerns.
class Session {
public:
    // The frame period is the inverse of the rate, cut to whole clock ticks: 90 frames per second
    // gives about 11.1 ms. The rate must be above zero, since it is the divisor here.
    explicit Session(const SessionOptions& options)
        : options_(options),
          view_(stdout, options.live, options.columns),
          clock_(std::chrono::duration_cast<Clock::duration>(
              std::chrono::duration<double>(1.0 / options.rate))) {}

    int Run();

private:
    // Set-up, frames and shut-down.
    bool Start();
    void Frame(Clock::time_point now);
    void Stop();
    void Unload();

    // The driver's calls on its host, queued from any thread and handled on this one.
    void Queue(const HostCall& call);
    void Drain();
    void Handle(const HostCall& call);
    void HandleLog(const HostCall& call);

    void Summarize();

    // Held by reference, so the caller's options must outlive the session. The members below are
    // built in declaration order, and several take references to earlier ones; keep a part after
    // everything it is given.
    const SessionOptions& options_;
    ConsoleView view_;
    SessionClock clock_;
    TraceWriter trace_{view_, clock_};
    std::unique_ptr<RuntimeState> runtime_;
    DriverHost host_;
    std::unique_ptr<DriverModule> module_;
    // Comes from module_, so it must not be used once Unload has released the module.
    vr::IServerTrackedDeviceProvider* provider_ = nullptr;
    // True only between a successful Init and Cleanup. Stop relies on it to do nothing after a
    // start that failed earlier.
    bool initialised_ = false;
    Radio& radio_ = Radio::Get();

    // Guards queue_ alone; the parts below are reached from Handle, outside this lock.
    std::mutex queueMutex_;
    std::vector<HostCall> queue_;

    HostedDevices devices_{trace_};
    PistolInputs inputs_{trace_};
    LinkTracker link_{trace_, clock_};
    RelayWatch relay_{trace_, clock_};
    ScenarioPlayer player_{options_, trace_, clock_, radio_, link_, relay_, inputs_};
    StatusView status_{options_, view_, clock_, link_, relay_, devices_, inputs_, player_};
    std::string endedBy_;
};

// ---- Set-up -------------------------------------------------------------------------------------

bool Session::Start() {
    // Seconds are counted from this moment, so it comes before the first event and before the slow
    // work of loading the driver.
    clock_.Start(Clock::now());
    Json begin = {{"event", "session_start"},
                  {"driver_folder", options_.driverFolder.string()},
                  {"rate", options_.rate},
                  {"scenario", options_.scenario ? options_.scenario->fileName : ""},
                  {"seed", player_.Seed()}};
    const std::string scenarioName = options_.scenario && !options_.scenario->fileName.empty()
                                         ? "scenario " + options_.scenario->fileName
                                         : std::string("no scenario: runs until stopped");
    trace_.Emit(begin, clock_.StartTime(), 0, "vrserver",
                Format("driver folder %s, %g frames per second, %s, seed %u",
                       options_.driverFolder.string().c_str(), options_.rate, scenarioName.c_str(),
                       player_.Seed()));

    // The runtime first: the relay that activation starts connects to it at once.
    runtime_ = std::make_unique<RuntimeState>();
    if (!runtime_->IsPublished()) {
        std::fprintf(stderr, "vrserver: cannot publish the simulated runtime\n");
        return false;
    }
    player_.Publish(*runtime_);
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
    trace_.Emit(loaded, Clock::now(), 0, "host",
                Format("loaded %s (driver \"%s\")", module_->BinaryPath().string().c_str(),
                       module_->Name().c_str()));
    // Only a warning: the session goes on with such a driver.
    if (!module_->AlwaysActivate()) {
        trace_.Say(
            "host",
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
    // Set before Init so that the calls Init itself makes are caught as well.
    host_.SetObserver([this](const HostCall& call) { Queue(call); });
    const vr::EVRInitError initError = provider_->Init(host_.Context());
    // Devices the driver adds during Init are still only queued at this point. Draining hands them
    // to devices_, which the activation loop below walks; without it the loop would miss them. It
    // also puts Init's own log lines ahead of its result in the trace.
    Drain();
    trace_.Emit({{"event", "init"}, {"result", static_cast<int>(initError)}}, Clock::now(), 0,
                "host", Format("Init: %d", static_cast<int>(initError)));
    if (initError != vr::VRInitError_None) {
        std::fprintf(stderr, "vrserver: the driver's Init failed with error %d\n",
                     static_cast<int>(initError));
        return false;
    }
    initialised_ = true;
    // A device counts as active whatever Activate returned, so Stop deactivates it even after an
    // error code. The result is only traced and does not fail the start.
    for (HostedDevice& device : devices_.All()) {
        const vr::EVRInitError result = device.driver->Activate(device.index);
        device.active = true;
        Drain();
        trace_.Emit(
            {{"event", "activate"}, {"device", device.index}, {"result", static_cast<int>(result)}},
            Clock::now(), 0, "host",
            Format("Activate(%u) of %s: %d", device.index, device.serial.c_str(),
                   static_cast<int>(result)));
    }
    relay_.Watch(Clock::now(), *runtime_, true);
    return true;
}

// ---- Shut-down ----------------------------------------------------------------------------------

void Session::Stop() {
    // Undoes the activation in reverse: devices first, last one activated first, then the
    // provider's Cleanup. Each step is followed by a Drain so that what the driver logged during
    // it precedes the event that reports it.
    if (!initialised_) {
        return;
    }
    relay_.Watch(Clock::now(), *runtime_, true);
    // Read before any device is deactivated, because deactivation may change the answer that
    // Deactivated needs below.
    const bool relayWasRunning = relay_.Running();
    for (auto device = devices_.All().rbegin(); device != devices_.All().rend(); ++device) {
        if (!device->active) {
            continue;
        }
        device->driver->Deactivate();
        device->active = false;
        Drain();
        trace_.Emit({{"event", "deactivate"}, {"device", device->index}}, Clock::now(),
                    clock_.Frame(), "host", Format("Deactivate(%u)", device->index));
    }
    relay_.Deactivated(relayWasRunning);
    provider_->Cleanup();
    initialised_ = false;
    Drain();
    trace_.Emit({{"event", "cleanup"}}, Clock::now(), clock_.Frame(), "host", "Cleanup");
}

// Also runs after a failed start, so module_ may be empty here. The order matters: advertising
// stops, the radio falls quiet, the peripherals go, and only then is the driver's code released.
void Session::Unload() {
    // Handlers of the driver that the radio still has queued must run before the code goes.
    player_.StopAdvertising();
    radio_.WaitUntilIdle(kRadioQuietTimeout);
    player_.RemovePeripherals();
    if (module_) {
        module_->Unload();
        module_.reset();
        trace_.Emit({{"event", "unload"}}, Clock::now(), clock_.Frame(), "host", "driver unloaded");
    }
    host_.SetObserver(nullptr);
    // Handle dereferences runtime_, so no Drain may follow this line.
    runtime_.reset();
}

// ---- Frames -------------------------------------------------------------------------------------

void Session::Frame(Clock::time_point now) {
    // Tracker poses and advertising are brought up to date before RunFrame, so the driver works
    // with this frame's state. The Drain after it lets the relay, the link and the status block
    // see what the driver did in the same frame.
    player_.MoveTrackers(now, *runtime_);
    player_.Advertise(now);
    provider_->RunFrame();
    Drain();
    relay_.Watch(now, *runtime_);
    link_.WatchRadio(radio_, now);
    clock_.Measure(now);
    status_.Show(now);
    view_.Flush();
    trace_.Flush();
}

// ---- The driver's calls on its host -------------------------------------------------------------

void Session::Queue(const HostCall& call) {
    std::lock_guard lock(queueMutex_);
    queue_.push_back(call);
}

// Swaps the queue out and handles the calls without the lock, so driver threads can go on queueing
// and a call made while handling cannot block on the mutex. Calls that arrive meanwhile wait for
// the next Drain; the order of arrival is kept.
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

// Events here use the call's own time and frame rather than the current ones, since a call may
// have waited in the queue.
void Session::Handle(const HostCall& call) {
    switch (call.kind) {
        case CallKind::InterfaceRequest:
            if (!trace_.IsOpen()) {
                break;
            }
            trace_.Emit({{"event", "interface"}, {"version", call.text}}, call.time, call.frame, "",
                        "");
            break;
        case CallKind::Log:
            HandleLog(call);
            break;
        case CallKind::DeviceAdded:
            devices_.Added(call, *runtime_);
            break;
        case CallKind::PropertyWrite:
            devices_.PropertyWritten(call, *runtime_);
            break;
        case CallKind::ComponentCreated:
            devices_.ComponentCreated(call);
            break;
        case CallKind::BooleanUpdate:
        case CallKind::ScalarUpdate:
            inputs_.Read(call);
            break;
        case CallKind::PoseUpdated:
            devices_.PoseUpdated(call, *runtime_);
            // Counted by the frame the call was made in: three devices posing in frame 7 add one
            // frame, not three.
            clock_.PoseSeen(call.frame);
            break;
    }
}

// The driver's log text is also input: the link tracker and the relay watcher both read each line
// after it is traced.
void Session::HandleLog(const HostCall& call) {
    trace_.Emit({{"event", "log"}, {"text", call.text}}, call.time, call.frame, "driver",
                call.text);
    link_.Read(call);
    relay_.Read(call.text, *runtime_);
}

// ---- The summary --------------------------------------------------------------------------------

void Session::Summarize() {
    const Summary summary(options_, endedBy_, clock_, inputs_, link_, relay_, player_);
    trace_.Emit(summary.Event(), Clock::now(), clock_.Frame(), "", "");

    if (view_.Live()) {
        status_.Show(Clock::now(), true);  // the block as the session left it
    }
    // The view writes to stdout too, so it is finished before the summary lines are printed there
    // directly.
    view_.Finish();
    for (const std::string& line : summary.Lines()) {
        std::printf("%s\n", line.c_str());
    }
    std::fflush(stdout);
}

// ---- The whole session --------------------------------------------------------------------------

int Session::Run() {
    if (!trace_.Open(options_.tracePath)) {
        return kExitUsage;
    }
    // Start cannot fail once initialised_ is set, so Stop returns at once on this path and Unload
    // does the releasing.
    if (!Start()) {
        Stop();
        Unload();
        view_.Finish();
        return kExitDriverFailed;
    }

    const Clock::time_point first = Clock::now();
    clock_.StartFrames(first);
    status_.Begin(first);
    // Frames on a steady clock; scenario actions at their own times in between, so that the
    // pistol's notifications fall anywhere within a frame, as a real accessory's do.
    for (;;) {
        if (platform::StopRequested()) {
            endedBy_ = platform::StopRequestName();
            break;
        }
        // Counted from Start, not from the first frame: with a duration of 10 s and 2 s spent
        // loading the driver, frames run for about 8 s.
        if (options_.duration > 0.0 && clock_.Seconds(Clock::now()) >= options_.duration) {
            endedBy_ = Format("the --duration of %g s", options_.duration);
            break;
        }
        // Sleeps until the next frame or the next action, whichever is earlier. With a frame due
        // at 11 ms and an action at 5 ms, the loop wakes at 5 ms, runs the action, finds the frame
        // not yet due and goes round again. As the sleep never aims past the next frame, stop
        // requests are noticed without a long delay.
        Clock::time_point wake = clock_.Due();
        if (const std::optional<Clock::time_point> action = player_.NextActionDue()) {
            wake = std::min(wake, *action);
        }
        if (Clock::now() < wake) {
            std::this_thread::sleep_until(wake);
        }
        const Clock::time_point now = Clock::now();
        Drain();  // what the driver did meanwhile comes before what the scenario does now
        player_.Run(now, *runtime_);
        if (!player_.EndedBy().empty()) {
            endedBy_ = player_.EndedBy();
            break;
        }
        if (now < clock_.Due()) {
            view_.Flush();
            continue;
        }
        clock_.BeginFrame(now);
        // Set before the driver runs, so that the calls it makes during the frame can be told
        // apart by frame number.
        host_.SetFrame(clock_.Frame());
        Frame(now);
    }
    trace_.Emit({{"event", "session_end"}, {"ended_by", endedBy_}}, Clock::now(), clock_.Frame(),
                "vrserver", "ending: " + endedBy_);
    view_.Flush();

    link_.Ended();
    Stop();
    Unload();
    link_.DriverGone();  // the driver's BLE thread ended with the deactivation
    Summarize();
    // A wait that timed out decides the exit code however the session ended, even by a stop
    // request or the duration.
    return player_.WaitsTimedOut() > 0 ? kExitWaitTimedOut : kExitOk;
}

}  // namespace

}  // namespace detail

int RunSession(const SessionOptions& options) {
    detail::Session session(options);
    return session.Run();
}

}  // namespace sim
