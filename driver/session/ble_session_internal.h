// What the BLE thread and its four event handlers share, and the pieces of the session that live
// in separate files (discovery, connection, notifications, connection status).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ble/accessory/accessory_protocol.h"
#include "ble/api/ble_api.h"
#include "driver/session/ble_session.h"

namespace trovalin {

// Lets the thread shut its handlers out. Handlers enter before they touch anything and leave when
// done; once Close has returned, no handler is inside and none gets in any more. Close waits only
// for handlers already inside, which never wait for the thread.
class HandlerGate {
public:
    bool Enter() noexcept {
        if ((state_.fetch_add(1) & kClosed) != 0) {
            state_.fetch_sub(1);
            return false;
        }
        return true;
    }
    void Leave() noexcept { state_.fetch_sub(1); }
    void Close() noexcept {
        state_.fetch_or(kClosed);
        while ((state_.load() & ~kClosed) != 0) {
            std::this_thread::yield();
        }
    }

private:
    static constexpr uint32_t kClosed = 1u << 31;
    std::atomic<uint32_t> state_{0};
};

class HandlerScope {
public:
    explicit HandlerScope(HandlerGate& gate) noexcept : gate_(gate), entered_(gate.Enter()) {}
    ~HandlerScope() {
        if (entered_) {
            gate_.Leave();
        }
    }
    HandlerScope(const HandlerScope&) = delete;
    HandlerScope& operator=(const HandlerScope&) = delete;
    explicit operator bool() const { return entered_; }

private:
    HandlerGate& gate_;
    const bool entered_;
};

// The session state the handlers write. Every handler holds a share of it, so a late call (the
// platform may call a handler after its registration was removed) never reaches freed memory; the
// gate keeps such a call from acting once the thread has ended.
struct BleSessionShared {
    std::atomic<BleSessionState> sessionState{BleSessionState::StartScan};
    std::atomic<uint64_t> targetAddress{0};
    // Set by the advertisement handler before its own Stop, and taken by the stop it caused; the
    // thread clears it before each Start. A stop that finds it clear is the platform's own.
    std::atomic<bool> stopRequested{false};
    HandlerGate gate;
};

// The event handlers. None of them throws: a failing platform call ends that one invocation.
ble::ReceivedHandler MakeAdvertisementHandler(std::shared_ptr<BleSessionShared> shared,
                                              std::weak_ptr<ble::AdvertisementWatcher> watcher);
ble::StoppedHandler MakeWatcherStoppedHandler(std::shared_ptr<BleSessionShared> shared);
ble::ConnectionStatusChangedHandler MakeConnectionStatusHandler(
    std::shared_ptr<BleSessionShared> shared);
ble::ValueChangedHandler MakeValueChangedHandler(std::shared_ptr<BleSessionShared> shared);

// The latch a notification sets, or null when it is none of the three packets.
std::atomic<bool>* LatchFor(std::span<const uint8_t> value) noexcept;
// The line a notification is logged with: "Received data: " and each byte in decimal followed by
// a space, then "END".
std::string ReceivedDataLine(std::span<const uint8_t> value);

// Called inside a catch block: whether the exception being handled is a platform wait that
// Interrupt ended because the thread is being stopped: PlatformError with kErrorAborted while
// bleRunning is false. The same code with bleRunning true (a platform that cancelled an operation
// by itself) is a platform error like any other.
bool CaughtInterruptedWait() noexcept;

// FormatGuid of the GUID, in UTF-8.
std::string GuidText(const ble::Guid& guid);

// The BLE thread's own state and steps. It owns the platform objects for the life of the body.
class BleSessionThread {
public:
    BleSessionThread(ble::BluetoothLE& bluetooth, BleSessionPacer& pacer);
    void Run() noexcept;

private:
    // A handler registered on a device or a characteristic, taken off again when the thread ends.
    struct Registration {
        std::weak_ptr<void> object;
        std::function<void()> revoke;
    };

    bool StartUp();
    void Pass();
    void StartWatcher();
    void ResetSession() noexcept;
    void ConnectToTarget();
    void AttemptConnection();
    void Exit() noexcept;
    template <typename T>
    void Remember(const std::shared_ptr<T>& object, ble::EventToken token,
                  void (T::*remove)(ble::EventToken));

    ble::BluetoothLE& bluetooth_;
    BleSessionPacer& pacer_;
    // The session's objects keep the names the driver is documented with (as do sessionState and
    // targetAddress in BleSessionShared), without the trailing underscore of other private members.
    // NOLINTBEGIN(readability-identifier-naming)
    std::shared_ptr<BleSessionShared> shared;
    std::shared_ptr<ble::AdvertisementWatcher> watcher;
    std::shared_ptr<ble::BluetoothLEDevice> targetDevice;
    std::shared_ptr<ble::GattCharacteristic> targetCharacteristic;
    // NOLINTEND(readability-identifier-naming)
    std::optional<ble::EventToken> receivedToken_;
    std::optional<ble::EventToken> stoppedToken_;
    std::vector<Registration> registrations_;
    bool inApartment_ = false;
    bool apartmentFailureLogged_ = false;
    bool watcherFailureLogged_ = false;
    // A run of failed scans: a Start that throws, or a watcher that the platform stopped before
    // a pass saw it scanning. "Starting the advertisement watcher." is logged once per run.
    bool startFailing_ = false;
    // The thread stored Scanning and has seen no other state since.
    bool scanStarted_ = false;
    // A pass has seen the watcher scanning since it was last started.
    bool scanHeld_ = false;
};

}  // namespace trovalin
