// The body of the driver's BLE thread: finds the accessory, connects, subscribes to its
// notifications and scans again after any failure, until bleRunning is false.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

enum class BleSessionState : int32_t {
    StartScan = 0,
    Scanning = 1,
    TargetFound = 2,
    ConnectionLost = 3,
    Subscribed = 4,
};

// The thread body that Activate starts: the build's Bluetooth LE backend, a pass every 500 ms.
// Nothing it calls can throw out of it, the backend's construction on first use included.
void BleSession() noexcept;

namespace trovalin {

namespace ble {
class BluetoothLE;
}

// The pace of the session's passes. The thread sleeps through SleepOnePass at the start of every
// pass. Production sleeps 500 ms (SteadyPacer); tests let the thread run one pass at a time.
class BleSessionPacer {
public:
    virtual void SleepOnePass() = 0;
    // Called by the thread once, before its first pass, with the session's state. The state stays
    // readable, from any thread, for as long as the reference is kept.
    // By value: an override keeps the pointer.
    // NOLINTNEXTLINE(performance-unnecessary-value-param)
    virtual void SessionStarted(std::shared_ptr<const std::atomic<BleSessionState>>) {}

protected:
    ~BleSessionPacer() = default;
};

// Sleeps at least 500 ms, measured on the steady clock, unless bleRunning is false: then the sleep
// ends at once (see WakeBleSession).
class SteadyPacer final : public BleSessionPacer {
public:
    void SleepOnePass() override;
};

// Wakes a SteadyPacer sleeping between passes, so a thread whose bleRunning is false ends without
// waiting out its pass. Called by whoever stops the thread, after storing bleRunning false.
void WakeBleSession() noexcept;

// The thread body on a given backend and pace. Returns once it finds bleRunning false after a
// pass (or before the first one); nothing it calls can throw out of it.
void RunBleSession(ble::BluetoothLE& bluetooth, BleSessionPacer& pacer) noexcept;

}  // namespace trovalin
