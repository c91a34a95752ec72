#include "driver/session/ble_session.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "driver/driver_log.h"
#include "driver/driver_state.h"
#include "driver/session/ble_session_internal.h"
#include "platform/text.h"

namespace trovalin {

namespace {

// The production pace's sleep, which WakeBleSession cuts short once bleRunning is false.
struct PaceSleep {
    std::mutex mutex;
    std::condition_variable wake;
};

PaceSleep& Pace() {
    static PaceSleep pace;
    return pace;
}

}  // namespace

void SteadyPacer::SleepOnePass() {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(500);
    PaceSleep& pace = Pace();
    std::unique_lock<std::mutex> lock(pace.mutex);
    // Waits out the whole pass even where the library measures the wait on another clock.
    for (Clock::time_point now = Clock::now(); now < deadline && bleRunning.load();
         now = Clock::now()) {
        pace.wake.wait_for(lock, deadline - now);
    }
}

void WakeBleSession() noexcept {
    PaceSleep& pace = Pace();
    {
        // Taken so that a sleeper between its look at bleRunning and its wait cannot miss this.
        std::lock_guard<std::mutex> lock(pace.mutex);
    }
    pace.wake.notify_all();
}

namespace {

// The one guard of the thread: whatever the session's set-up throws (the backend built on first
// use, the session's own allocations) is logged here; Run catches everything after that.
template <typename Backend>
void GuardedSession(Backend&& backend, BleSessionPacer& pacer) noexcept {
    Guarded("BleSession", [&] {
        BleSessionThread session(backend(), pacer);
        session.Run();
    });
}

}  // namespace

void RunBleSession(ble::BluetoothLE& bluetooth, BleSessionPacer& pacer) noexcept {
    GuardedSession([&]() -> ble::BluetoothLE& { return bluetooth; }, pacer);
}

bool CaughtInterruptedWait() noexcept {
    try {
        throw;
    } catch (const ble::PlatformError& error) {
        return error.code() == ble::kErrorAborted && !bleRunning.load();
    } catch (...) {
        return false;
    }
}

std::string GuidText(const ble::Guid& guid) {
    return platform::Utf16ToUtf8(platform::FormatGuid(guid));
}

BleSessionThread::BleSessionThread(ble::BluetoothLE& bluetooth, BleSessionPacer& pacer)
    : bluetooth_(bluetooth), pacer_(pacer), shared(std::make_shared<BleSessionShared>()) {}

void BleSessionThread::Run() noexcept {
    // Waits may block again: an Interrupt left from an earlier Deactivate ends here. Deactivate
    // stores bleRunning false before it interrupts, so an Interrupt that this Resume undid shows
    // as bleRunning false right after it, and is put back for the start-up's waits; one that
    // comes later ends them itself.
    try {
        bluetooth_.Resume();
        if (!bleRunning.load()) {
            bluetooth_.Interrupt();
        }
    } catch (...) {
    }
    DriverLog(log_text::kTrovalinRunning);
    try {
        pacer_.SessionStarted(
            std::shared_ptr<const std::atomic<BleSessionState>>(shared, &shared->sessionState));
        bool ready = StartUp();
        // The flag is checked once before the first pass and after every pass, never during one.
        while (bleRunning.load()) {
            pacer_.SleepOnePass();
            try {
                if (!ready) {
                    ready = StartUp();
                }
                if (ready) {
                    Pass();
                }
            } catch (...) {
                LogUnexpectedError("BleSession");
            }
        }
    } catch (...) {
        LogUnexpectedError("BleSession");
    }
    Exit();
}

// The start-up after the first line: the apartment, then the watcher with its two handlers. A call
// that throws ends this try: the failure is logged the first time and the start-up is tried again
// on the next pass, so that a Bluetooth stack that comes up later is still found. The watcher's
// registrations are made once, when the start-up succeeds.
bool BleSessionThread::StartUp() {
    if (!inApartment_) {
        try {
            bluetooth_.EnterApartment();
            inApartment_ = true;
        } catch (...) {
            // A wait cut short by Interrupt is no failure of the platform: the thread is ending.
            if (!apartmentFailureLogged_ && !CaughtInterruptedWait()) {
                apartmentFailureLogged_ = true;
                DriverLog(log_text::kApartmentFailed);
            }
            return false;
        }
    }
    try {
        watcher = bluetooth_.CreateAdvertisementWatcher();
        watcher->SetScanningMode(ble::BluetoothLEScanningMode::Active);
        shared->targetAddress.store(0);
        targetDevice = nullptr;
        targetCharacteristic = nullptr;
        shared->sessionState.store(BleSessionState::StartScan);
        receivedToken_ = watcher->AddReceived(MakeAdvertisementHandler(shared, watcher));
        stoppedToken_ = watcher->AddStopped(MakeWatcherStoppedHandler(shared));
        return true;
    } catch (...) {
        // Give the half-made watcher up, handlers first.
        if (watcher && receivedToken_) {
            try {
                watcher->RemoveReceived(*receivedToken_);
            } catch (...) {
            }
        }
        receivedToken_.reset();
        stoppedToken_.reset();
        watcher = nullptr;
        if (!watcherFailureLogged_ && !CaughtInterruptedWait()) {
            watcherFailureLogged_ = true;
            DriverLog(log_text::kWatcherCreateFailed);
        }
        return false;
    }
}

void BleSessionThread::Pass() {
    // Acquire: the address the advertisement handler stored before TargetFound is visible below.
    const BleSessionState state = shared->sessionState.load();
    if (state == BleSessionState::StartScan && scanStarted_) {
        // Back from Scanning without a reset: the platform ended the scan (the watcher-stopped
        // handler moved the session back). Stopped before any pass saw it scanning, it belongs to
        // a run of failures that is logged once.
        if (!scanHeld_) {
            startFailing_ = true;
        }
    }
    scanStarted_ = false;
    if (state != BleSessionState::StartScan) {
        startFailing_ = false;
    }
    switch (state) {
        case BleSessionState::StartScan:
            StartWatcher();
            break;
        case BleSessionState::TargetFound:
            ConnectToTarget();
            break;
        case BleSessionState::ConnectionLost:
            DriverLog(log_text::kConnectionLost);
            ResetSession();
            break;
        case BleSessionState::Scanning:
            scanStarted_ = true;
            scanHeld_ = true;
            break;
        case BleSessionState::Subscribed:
            break;
    }
}

void BleSessionThread::StartWatcher() {
    // A scan that keeps failing (a Start that throws, or a watcher that the platform stops at
    // once) is logged once and then retried quietly on every pass.
    if (!startFailing_) {
        DriverLog(log_text::kWatcherStarting);
    }
    // From here on, a stop that the advertisement handler did not ask for is the platform's.
    shared->stopRequested.store(false);
    // Scanning is stored before Start, so that a platform that stops the watcher at once (the
    // radio is off) finds the session scanning and sends it back to StartScan. It only replaces
    // the StartScan read above: a handler's store made meanwhile stands, and is acted on next.
    BleSessionState expected = BleSessionState::StartScan;
    if (!shared->sessionState.compare_exchange_strong(expected, BleSessionState::Scanning)) {
        return;
    }
    try {
        watcher->Start();
    } catch (...) {
        // Still StartScan for the next pass, unless the state moved on meanwhile.
        expected = BleSessionState::Scanning;
        shared->sessionState.compare_exchange_strong(expected, BleSessionState::StartScan);
        if (CaughtInterruptedWait()) {
            return;  // the thread is ending
        }
        if (!startFailing_) {
            startFailing_ = true;
            DriverLog(log_text::kWatcherStartFailed);
        }
        return;
    }
    scanStarted_ = true;
    scanHeld_ = false;
}

void BleSessionThread::ResetSession() noexcept {
    if (targetDevice) {
        try {
            targetDevice->Close();
        } catch (...) {
            DriverLog(log_text::kTargetCloseFailed);
        }
        targetDevice = nullptr;
    }
    shared->targetAddress.store(0);
    targetCharacteristic = nullptr;
    shared->sessionState.store(BleSessionState::StartScan);
}

// The thread's end. The handlers are shut out first, so that nothing they do can overlap the
// release of the session. Then every registration is taken off and the watcher and the device are
// ended, as the platform may keep these objects (and so the handlers) alive after the thread has
// let them go.
void BleSessionThread::Exit() noexcept {
    shared->gate.Close();
    if (watcher) {
        try {
            if (receivedToken_) {
                watcher->RemoveReceived(*receivedToken_);
            }
        } catch (...) {
        }
        try {
            if (stoppedToken_) {
                watcher->RemoveStopped(*stoppedToken_);
            }
        } catch (...) {
        }
        try {
            watcher->Stop();
        } catch (...) {
        }
    }
    for (const Registration& registration : registrations_) {
        try {
            registration.revoke();
        } catch (...) {
        }
    }
    registrations_.clear();
    if (targetDevice) {
        try {
            targetDevice->Close();
        } catch (...) {
        }
    }
    targetCharacteristic = nullptr;
    targetDevice = nullptr;
    watcher = nullptr;
}

}  // namespace trovalin

// The pacer has no state to build, so nothing here runs outside the guard.
void BleSession() noexcept {
    trovalin::SteadyPacer pacer;
    trovalin::GuardedSession(trovalin::ble::SystemBluetoothLE, pacer);
}
