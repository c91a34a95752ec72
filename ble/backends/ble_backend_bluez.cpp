// BlueZ, the Linux Bluetooth stack, as the driver's Bluetooth LE backend.
#include "ble/api/ble_api.h"
#include "ble/backends/bluez/bluez_backend.h"

namespace trovalin::ble {

// Made on first use; ended (its threads joined, its bus connection closed) when the library is
// unloaded, after Deactivate has ended the BLE thread.
BluetoothLE& SystemBluetoothLE() {
    static bluez::BluezBluetoothLE bluetooth;
    return bluetooth;
}

}  // namespace trovalin::ble
