// The handler of a change of the device's connection status. It never throws.
#pragma once

#include <memory>

#include "ble/api/ble_api.h"
#include "driver/session/ble_session_shared.h"

namespace trovalin {

ble::ConnectionStatusChangedHandler MakeConnectionStatusHandler(
    std::shared_ptr<BleSessionShared> shared);

}  // namespace trovalin
