// The Bluetooth side of the check, through the same BLE interface and backend as the driver: the
// platform's Bluetooth service and adapter, a scan, the connection, the accessory's service and
// characteristic, the subscription and, when asked, the notifications as they come.
#pragma once

#include <chrono>
#include <functional>

#include "check_item.h"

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
};

// Runs the checks in order, reporting each to the observer; a check whose prerequisite failed is
// reported skipped. True when none failed.
bool RunBleChecks(ble::BluetoothLE& bluetooth, const BleCheckOptions& options, Observer& observer);

}  // namespace trovalin::check
