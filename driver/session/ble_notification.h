// What a notification from the accessory does: the latch it sets and the line it is logged with,
// and the handler that does both. The handler never throws.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "ble/api/ble_api.h"
#include "driver/session/ble_session_shared.h"

namespace trovalin {

ble::ValueChangedHandler MakeValueChangedHandler(std::shared_ptr<BleSessionShared> shared);

// The latch a notification sets, or null when it is none of the three packets.
std::atomic<bool>* LatchFor(std::span<const uint8_t> value) noexcept;
// The line a notification is logged with: "Received data: " and each byte in decimal followed by
// a space, then "END".
std::string ReceivedDataLine(std::span<const uint8_t> value);

}  // namespace trovalin
