// The accessory as it appears on the air: the local name it advertises, the GATT service and
// characteristic it notifies on, and the three packets it sends. The driver's session and the
// check program both recognise the accessory and read its packets through this header only.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "ble_api.h"

namespace trovalin::accessory {

// The advertised local name, compared unit by unit (no case folding, no trimming).
inline constexpr std::u16string_view kName = u"Pistol";
inline constexpr std::string_view kNameUtf8 = "Pistol";

// 0000fff0-0000-1000-8000-00805f9b34fb: the service holding the notification characteristic.
inline constexpr ble::Guid kServiceUuid{
    0x0000fff0, 0x0000, 0x1000, {0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb}};
// 0000fff1-0000-1000-8000-00805f9b34fb: the characteristic whose notifications are the packets.
inline constexpr ble::Guid kCharacteristicUuid{
    0x0000fff1, 0x0000, 0x1000, {0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb}};

enum class Packet { Unknown, Fire, EjectMagazine, LoadMagazine };

// What a notification means:
// - Fire: six bytes, 5B .. .. .. .. 5D (the four middle bytes vary and carry nothing we use);
// - EjectMagazine: exactly 5C 00 5C 5D;
// - LoadMagazine: exactly 5C 01 5D 5D;
// anything else is Unknown.
constexpr Packet Decode(std::span<const uint8_t> value) noexcept {
    if (value.size() == 6 && value[0] == 0x5B && value[5] == 0x5D) {
        return Packet::Fire;
    }
    if (value.size() == 4 && value[0] == 0x5C && value[1] == 0x00 && value[2] == 0x5C &&
        value[3] == 0x5D) {
        return Packet::EjectMagazine;
    }
    if (value.size() == 4 && value[0] == 0x5C && value[1] == 0x01 && value[2] == 0x5D &&
        value[3] == 0x5D) {
        return Packet::LoadMagazine;
    }
    return Packet::Unknown;
}

// The packet's meaning in words: "fire", "eject magazine", "load magazine"; empty for Unknown.
constexpr std::string_view Meaning(Packet packet) noexcept {
    switch (packet) {
        case Packet::Fire:
            return "fire";
        case Packet::EjectMagazine:
            return "eject magazine";
        case Packet::LoadMagazine:
            return "load magazine";
        case Packet::Unknown:
            break;
    }
    return {};
}

}  // namespace trovalin::accessory
