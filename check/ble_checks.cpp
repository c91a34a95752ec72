#include "ble_checks.h"

namespace trovalin::check {

bool RunBleChecks(ble::BluetoothLE&, const BleCheckOptions&, Observer&) { return true; }

}  // namespace trovalin::check
