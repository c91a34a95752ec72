// The scan: listens for advertisements for the options' scan time, lists every device heard and
// tells whether one of them is the pistol, by the name the driver looks for.
#pragma once

#include <cstdint>
#include <optional>

#include "check/ble_check_context.h"
#include "check/ble_clean_up.h"

namespace trovalin::check {

inline constexpr BleStep kScanStep{"scan", "Scan for the pistol"};

// Runs the check; the pistol's address when it passed. The watcher, stopped and without its
// handlers, goes to held.
std::optional<uint64_t> RunScanStep(BleCheckContext& context, BleHeld& held);

}  // namespace trovalin::check
