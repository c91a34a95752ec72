// The BLE thread's body: its platform objects, its handlers' registrations and its steps (start-up,
// a pass, the connection to the accessory, the reset and the exit).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ble/api/ble_api.h"
#include "driver/session/ble_session.h"
#include "driver/session/ble_session_shared.h"

namespace trovalin {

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
