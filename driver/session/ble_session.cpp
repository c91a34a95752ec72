#include "driver/session/ble_session.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "driver/driver_log.h"
#include "driver/driver_state.h"
#include "driver/session/ble_session_thread.h"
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

}  // namespace trovalin

// The pacer has no state to build, so nothing here runs outside the guard.
void BleSession() noexcept {
    trovalin::SteadyPacer pacer;
    trovalin::GuardedSession(trovalin::ble::SystemBluetoothLE, pacer);
}
