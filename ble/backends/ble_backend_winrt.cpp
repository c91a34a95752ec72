// The Windows Runtime's Bluetooth LE classes as the driver's Bluetooth LE backend.
#include "ble/api/ble_api.h"
#include "ble/backends/winrt/winrt_backend.h"

namespace trovalin::ble {

BluetoothLE& SystemBluetoothLE() {
    static winrt::WinrtBluetoothLE bluetooth(winrt::SystemRuntime());
    return bluetooth;
}

}  // namespace trovalin::ble
