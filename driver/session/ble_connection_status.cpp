// The connection-status handler: logs every change of the accessory's link and hands a lost link
// to the thread as ConnectionLost.
#include <string>

#include "driver/driver_log.h"
#include "driver/session/ble_connection_status.h"
#include "platform/text.h"

namespace trovalin {

ble::ConnectionStatusChangedHandler MakeConnectionStatusHandler(
    std::shared_ptr<BleSessionShared> shared) {
    return [shared = std::move(shared)](ble::BluetoothLEDevice& device) {
        HandlerScope scope(shared->gate);
        if (!scope) {
            return;
        }
        try {
            const ble::BluetoothConnectionStatus status = device.ConnectionStatus();
            const std::u16string name = device.Name();
            if (status == ble::BluetoothConnectionStatus::Connected) {
                const std::string line = log_text::kConnectedTo + platform::Utf16ToUtf8(name);
                DriverLog(line.c_str());
                return;
            }
            // Built before anything happens: without the line there is no state change either.
            const std::string line = log_text::kDisconnectedFrom + platform::Utf16ToUtf8(name);
            DriverLog(line.c_str());
            shared->sessionState.store(BleSessionState::ConnectionLost);
        } catch (...) {
            // A failed read ends this invocation: nothing logged, the state unchanged.
        }
    };
}

}  // namespace trovalin
