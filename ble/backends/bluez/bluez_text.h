// The texts BlueZ hands out, turned into the values of the BLE interface: the device address and
// the attribute UUIDs. Anything that is not exactly in BlueZ's form is rejected, never guessed at.
// (The device name, UTF-8 as D-Bus guarantees its strings to be, goes through
// platform::Utf8ToUtf16.)
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/guid.h"

namespace trovalin::ble::bluez {

// "AA:BB:CC:DD:EE:FF" (either case) to the 48-bit address, the first pair most significant.
std::optional<uint64_t> ParseAddress(std::string_view text);

// "0000fff0-0000-1000-8000-00805f9b34fb" (either case) to the GUID with those digits.
std::optional<platform::Guid> ParseUuid(std::string_view text);

}  // namespace trovalin::ble::bluez
