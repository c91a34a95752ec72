// The Bluetooth side of the check, through the same BLE interface and backend as the driver: the
// platform's Bluetooth service and adapter, a scan, the connection, the accessory's service and
// characteristic, the subscription and, when asked, the notifications as they come.
#pragma once

#include <chrono>
#include <functional>

#include "check/check_item.h"

namespace trovalin::ble {
class BluetoothLE;
}

namespace trovalin::check {

struct BleCheckOptions {
    // How long the scan listens.
    std::chrono::milliseconds scanTime{5000};
    // After the subscription, report every notification until stopRequested returns true.
    bool watch = false;
    // Polled while waiting; true ends the wait (Ctrl-C). May be empty.
    std::function<bool()> stopRequested;
    // The longest wait for one blocking operation (opening the device, listing its services or
    // characteristics, the subscription), which the platforms do not bound themselves.
    std::chrono::milliseconds operationTimeout{30000};
};

// The checks' ids, in the order they run: "bluetooth_service", "adapter", "scan", "connect",
// "service", "characteristic", "subscribe", and with `watch` "notifications".
//
// Runs the checks in order, reporting each to the observer; after a failure the later ones are
// reported skipped. Everything it registers with the platform is taken back before it returns
// (the subscription, the device, the watcher). True when every check passed: none failed and
// none was cut short by stopRequested before the watch.
bool RunBleChecks(ble::BluetoothLE& bluetooth, const BleCheckOptions& options, Observer& observer);

}  // namespace trovalin::check
