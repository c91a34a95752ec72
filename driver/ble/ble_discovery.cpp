// The advertisement handler, which recognises the accessory by its local name, and the
// watcher-stopped handler.
#include <string>

#include "ble_session_internal.h"
#include "driver_log.h"
#include "text.h"

namespace trovalin {

ble::ReceivedHandler MakeAdvertisementHandler(std::shared_ptr<BleSessionShared> shared,
                                              std::weak_ptr<ble::AdvertisementWatcher> watcher) {
    // The watcher is held weakly: it holds this handler, and the thread owns it.
    return [shared = std::move(shared), watcher = std::move(watcher)](
               ble::AdvertisementWatcher&, const ble::AdvertisementReceivedEventArgs& args) {
        HandlerScope scope(shared->gate);
        if (!scope) {
            return;
        }
        try {
            const std::u16string name = args.LocalName();
            if (name.empty()) {
                return;
            }
            std::string line = "Found device: ";
            line += platform::Utf16ToUtf8(name);
            line += " (Address: ";
            line += std::to_string(args.BluetoothAddress());
            line += ")";
            DriverLog(line.c_str());
            if (name != targetDeviceName) {
                return;
            }
            DriverLog("Target device found.");
            // The address is in place before the state that tells the thread to use it.
            shared->targetAddress.store(args.BluetoothAddress());
            std::shared_ptr<ble::AdvertisementWatcher> own = watcher.lock();
            if (!own) {
                return;
            }
            own->Stop();
            shared->sessionState.store(BleSessionState::TargetFound);
        } catch (...) {
            // A failed platform call ends this invocation; what was done before it stands.
        }
    };
}

ble::StoppedHandler MakeWatcherStoppedHandler(std::shared_ptr<BleSessionShared> shared) {
    return [shared = std::move(shared)](ble::AdvertisementWatcher&,
                                        const ble::WatcherStoppedEventArgs&) {
        HandlerScope scope(shared->gate);
        if (scope) {
            DriverLog("Watcher stopped.");
        }
    };
}

}  // namespace trovalin
