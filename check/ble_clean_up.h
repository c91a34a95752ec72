// What a Bluetooth check run holds on the platform, filled in by the steps as they go, and the
// clean-up that gives all of it back before the run returns.
#pragma once

#include <memory>
#include <optional>

#include "ble/api/ble_api.h"

namespace trovalin::check {

struct BleHeld {
    // The scan's watcher, stopped and without its handlers.
    std::shared_ptr<ble::AdvertisementWatcher> watcher;
    // The pistol's device and the handler that tells the watch of a lost link.
    std::shared_ptr<ble::BluetoothLEDevice> device;
    std::optional<ble::EventToken> statusToken;
    // What the steps read from the device; kept while later steps use what the lists hold.
    std::optional<ble::GattDeviceServicesResult> services;
    std::shared_ptr<ble::GattDeviceService> service;
    std::optional<ble::GattCharacteristicsResult> characteristics;
    // The button characteristic, its value handler and whether the subscription is on.
    std::shared_ptr<ble::GattCharacteristic> characteristic;
    std::optional<ble::EventToken> valueToken;
    bool subscribed = false;
};

// Leaves the platform as it was: the lists let go, the subscription ended, the handlers taken
// back, the device closed, the watcher let go. Only a time-out bounds these calls, not a stop
// request.
void CleanUp(ble::BluetoothLE& bluetooth, BleHeld& held);

}  // namespace trovalin::check
