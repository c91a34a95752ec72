// The connection: opens the device the scan heard and lists its services, which connects it (up
// to three tries while the pistol does not answer). The device's link is watched from here on, for
// the watch to tell a lost link.
#pragma once

#include <cstdint>
#include <memory>

#include "check/ble_check_context.h"
#include "check/ble_clean_up.h"
#include "check/ble_notification_queue.h"

namespace trovalin::check {

inline constexpr BleStep kConnectStep{"connect", "Connection to the pistol"};

// Runs the check; true when it passed. The device, its handler and the list of its services go to
// held.
bool RunConnectStep(BleCheckContext& context, uint64_t pistol,
                    const std::shared_ptr<BleNotificationQueue>& notifications, BleHeld& held);

}  // namespace trovalin::check
