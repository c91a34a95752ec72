// With --watch, after the subscription: every notification from the pistol as it comes, until a
// stop is requested or the link is lost.
#pragma once

#include <chrono>

#include "check/ble_check_context.h"
#include "check/ble_notification_queue.h"

namespace trovalin::check {

inline constexpr BleStep kNotificationsStep{"notifications", "Buttons"};

// Runs the check when the options ask for the watch; does nothing otherwise. Times are reported
// from subscribedAt.
void RunWatchStep(BleCheckContext& context, BleNotificationQueue& notifications,
                  std::chrono::steady_clock::time_point subscribedAt);

}  // namespace trovalin::check
