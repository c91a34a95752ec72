// The accessory as the simulated radio plays it: a peripheral named "Pistol" whose one service
// holds the notification characteristic, built from what the BLE library knows of the accessory.
// The radio itself knows no accessory; the scenarios, the tests and the benches add this one to it.
#pragma once

#include <cstdint>

#include "ble/accessory/accessory_protocol.h"
#include "sim/radio/sim_radio.h"

namespace sim {

// The address the simulated accessory advertises from unless it is given another.
inline constexpr uint64_t kDefaultPistolAddress = 0x112233445566;

// The accessory's service and notification characteristic.
inline constexpr Guid kPistolServiceUuid = trovalin::accessory::kServiceUuid;
inline constexpr Guid kPistolCharacteristicUuid = trovalin::accessory::kCharacteristicUuid;

// The accessory: named "Pistol", with its service holding its notification characteristic.
inline Peripheral PistolPeripheral(uint64_t address = kDefaultPistolAddress) {
    Peripheral pistol;
    pistol.name = trovalin::accessory::kName;
    pistol.address = address;
    pistol.services = {{kPistolServiceUuid,
                        GattCommunicationStatus::Success,
                        {{kPistolCharacteristicUuid, GattCommunicationStatus::Success}}}};
    return pistol;
}

}  // namespace sim
