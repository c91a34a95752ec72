// In the connected pistol: the accessory's service among the device's services, then the button
// characteristic among the service's characteristics.
#pragma once

#include <string>

#include "check/ble_check_context.h"
#include "check/ble_clean_up.h"

namespace trovalin::check {

inline constexpr BleStep kGattServiceStep{"service", "The pistol's service"};
inline constexpr BleStep kCharacteristicStep{"characteristic",
                                             "The pistol's button characteristic"};

// Looks for the service in held.services; true when it is there, in held.service. pistolAddress
// names the device in what the check says.
bool RunGattServiceStep(BleCheckContext& context, const std::string& pistolAddress, BleHeld& held);

// Lists held.service's characteristics into held.characteristics and looks for the button
// characteristic; true when it is there, in held.characteristic.
bool RunCharacteristicStep(BleCheckContext& context, BleHeld& held);

}  // namespace trovalin::check
