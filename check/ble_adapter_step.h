// The first checks of the Bluetooth run: whether the platform's Bluetooth service answers, and
// the state of its default adapter.
#pragma once

#include "check/ble_check_context.h"

namespace trovalin::check {

inline constexpr BleStep kBluetoothServiceStep{"bluetooth_service", "Bluetooth service"};
inline constexpr BleStep kAdapterStep{"adapter", "Bluetooth adapter"};

// Reports both checks; after a failure of the service, the adapter's as skipped.
void RunAdapterStep(BleCheckContext& context);

}  // namespace trovalin::check
