// The value-changed handler: decodes each notification of the accessory into a button event latch
// and logs its bytes.
#include <string>
#include <vector>

#include "ble/accessory/accessory_protocol.h"
#include "driver/driver_log.h"
#include "driver/driver_state.h"
#include "driver/session/ble_notification.h"

namespace trovalin {

std::atomic<bool>* LatchFor(std::span<const uint8_t> value) noexcept {
    switch (accessory::Decode(value)) {
        case accessory::Packet::Fire:
            return &fireEvent;
        case accessory::Packet::EjectMagazine:
            return &ejectMagEvent;
        case accessory::Packet::LoadMagazine:
            return &loadMagEvent;
        case accessory::Packet::Unknown:
            break;
    }
    return nullptr;
}

std::string ReceivedDataLine(std::span<const uint8_t> value) {
    std::string line = log_text::kReceivedData;
    line.reserve(line.size() + value.size() * 4 + 3);
    for (uint8_t byte : value) {
        line += std::to_string(byte);
        line += ' ';
    }
    line += log_text::kReceivedDataEnd;
    return line;
}

// The handler decodes without the session; it holds the session's share only to be shut out once
// the thread has ended.
ble::ValueChangedHandler MakeValueChangedHandler(std::shared_ptr<BleSessionShared> shared) {
    return [shared = std::move(shared)](ble::GattCharacteristic&,
                                        const ble::GattValueChangedEventArgs& args) {
        HandlerScope scope(shared->gate);
        if (!scope) {
            return;
        }
        try {
            const std::vector<uint8_t> value = args.CharacteristicValue();
            if (std::atomic<bool>* latch = LatchFor(value)) {
                latch->store(true);  // before the line is logged
            }
            DriverLog(ReceivedDataLine(value).c_str());
        } catch (...) {
            // The value could not be read, or the line not built: this notification ends here.
        }
    };
}

}  // namespace trovalin
