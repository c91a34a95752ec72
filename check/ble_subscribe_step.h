// The subscription to the button characteristic's notifications: its value handler first, so that
// the first notification finds it, then the write of its notification setting.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "check/ble_check_context.h"
#include "check/ble_clean_up.h"
#include "check/ble_notification_queue.h"

namespace trovalin::check {

inline constexpr BleStep kSubscribeStep{"subscribe", "Subscription to the buttons"};

// Runs the check on held.characteristic; when it passed, the time the subscription took effect.
// The handler's token and whether the subscription is on go to held.
std::optional<std::chrono::steady_clock::time_point> RunSubscribeStep(
    BleCheckContext& context, const std::shared_ptr<BleNotificationQueue>& notifications,
    BleHeld& held);

}  // namespace trovalin::check
