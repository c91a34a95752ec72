// The simulated radio as the driver's Bluetooth LE backend.
#include "ble/api/ble_api.h"
#include "sim/radio/sim_radio.h"

namespace trovalin::ble {

BluetoothLE& SystemBluetoothLE() {
    return sim::Radio::Get().Central();
}

}  // namespace trovalin::ble
