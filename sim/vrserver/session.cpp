#include "sim/vrserver/session.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <thread>

#include "platform/child_processes.h"
#include "platform/console.h"
#include "sim/vrserver/motion.h"
#include "sim/vrserver/session_internal.h"

namespace sim {

namespace detail {

namespace {

constexpr auto kRadioQuietTimeout = std::chrono::seconds(10);

}  // namespace

std::string Format(const char* format, ...) {
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    return text;
}

// ---- Set-up -------------------------------------------------------------------------------------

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

// ---- The whole session --------------------------------------------------------------------------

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

}  // namespace detail

int RunSession(const SessionOptions& options) {
    detail::Session session(options);
    return session.Run();
}

}  // namespace sim
