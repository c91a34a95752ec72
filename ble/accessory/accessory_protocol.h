// The accessory as it appears on the air: the local name it advertises, the GATT service and
// characteristic it notifies on, and the three packets it sends. The driver's session and the
// check program recognise the accessory and read its packets through this header only; the
// simulated accessory and the benches play it from the same values.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "ble/api/ble_api.h"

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

// The packets as the accessory sends them. Fire is six bytes framed by 5B and 5D; its four middle
// bytes vary and carry nothing we use (these are the ones a simulated accessory sends). Eject and
// load are exactly these four bytes.
inline constexpr std::array<uint8_t, 6> kFirePacket{0x5B, 0x01, 0x02, 0x03, 0x04, 0x5D};
inline constexpr std::array<uint8_t, 4> kEjectMagazinePacket{0x5C, 0x00, 0x5C, 0x5D};
inline constexpr std::array<uint8_t, 4> kLoadMagazinePacket{0x5C, 0x01, 0x5D, 0x5D};

// The bytes the accessory sends for a packet; empty for Unknown.
constexpr std::span<const uint8_t> Bytes(Packet packet) noexcept {
    switch (packet) {
        case Packet::Fire:
            return kFirePacket;
        case Packet::EjectMagazine:
            return kEjectMagazinePacket;
        case Packet::LoadMagazine:
            return kLoadMagazinePacket;
        case Packet::Unknown:
            break;
    }
    return {};
}

// What a notification means: Fire for any six bytes framed as kFirePacket, EjectMagazine and
// LoadMagazine for exactly their packets, anything else Unknown.
constexpr Packet Decode(std::span<const uint8_t> value) noexcept {
    if (value.size() == kFirePacket.size() && value.front() == kFirePacket.front() &&
        value.back() == kFirePacket.back()) {
        return Packet::Fire;
    }
    const auto equals = [value](std::span<const uint8_t> packet) {
        return std::equal(value.begin(), value.end(), packet.begin(), packet.end());
    };
    if (equals(kEjectMagazinePacket)) {
        return Packet::EjectMagazine;
    }
    if (equals(kLoadMagazinePacket)) {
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
