// The advertisement handler, which recognises the accessory by its local name, and the
// watcher-stopped handler, which sends a scan that the platform ended back to StartScan.
#include <string>

#include "ble/accessory/accessory_protocol.h"
#include "driver/driver_log.h"
#include "driver/session/ble_discovery.h"
#include "platform/text.h"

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
            DriverLog(
                log_text::FoundDeviceLine(platform::Utf16ToUtf8(name), args.BluetoothAddress())
                    .c_str());
            if (name != accessory::kName) {
                return;
            }
            DriverLog(log_text::kTargetFound);
            // The address is in place before the state that tells the thread to use it.
            shared->targetAddress.store(args.BluetoothAddress());
            std::shared_ptr<ble::AdvertisementWatcher> own = watcher.lock();
            if (!own) {
                return;
            }
            // Marked first: the Stopped event this Stop raises may arrive before Stop returns.
            shared->stopRequested.store(true);
            try {
                own->Stop();
            } catch (...) {
                shared->stopRequested.store(false);
                throw;
            }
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
        if (!scope) {
            return;
        }
        DriverLog(log_text::kWatcherStopped);
        if (shared->stopRequested.exchange(false)) {
            return;  // the advertisement handler's own Stop, on hearing the target
        }
        // The platform ended the scan (the radio went away, the stack restarted): the next pass
        // starts the watcher again. Only Scanning is replaced, so that a TargetFound or a
        // ConnectionLost stored meanwhile stands.
        BleSessionState expected = BleSessionState::Scanning;
        shared->sessionState.compare_exchange_strong(expected, BleSessionState::StartScan);
    };
}

}  // namespace trovalin
