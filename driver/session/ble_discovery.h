// Discovery's two event handlers: an advertisement of the accessory, and the watcher stopping. None
// of them throws: a failing platform call ends that one invocation.
#pragma once

#include <memory>

#include "ble/api/ble_api.h"
#include "driver/session/ble_session_shared.h"

namespace trovalin {

ble::ReceivedHandler MakeAdvertisementHandler(std::shared_ptr<BleSessionShared> shared,
                                              std::weak_ptr<ble::AdvertisementWatcher> watcher);
ble::StoppedHandler MakeWatcherStoppedHandler(std::shared_ptr<BleSessionShared> shared);

}  // namespace trovalin
