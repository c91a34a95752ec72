// ConnectToTarget: from the address the advertisement handler found to a subscribed notification
// characteristic, or to a logged failure and a reset.
#include <string>

#include "driver/driver_log.h"
#include "driver/session/ble_session_internal.h"

namespace trovalin {

template <typename T>
void BleSessionThread::Remember(const std::shared_ptr<T>& object, ble::EventToken token,
                                void (T::*remove)(ble::EventToken)) {
    std::erase_if(registrations_,
                  [](const Registration& registration) { return registration.object.expired(); });
    std::weak_ptr<T> weak = object;
    registrations_.push_back({weak, [weak, token, remove] {
                                  if (auto live = weak.lock()) {
                                      ((*live).*remove)(token);
                                  }
                              }});
}

void BleSessionThread::ConnectToTarget() {
    try {
        AttemptConnection();
    } catch (...) {
        // A platform call failed with an error rather than a status: treated like any other failed
        // attempt, so the session scans again. A wait that Interrupt ended is the thread being
        // stopped in the middle of the attempt, not a failure of the device or the platform.
        if (CaughtInterruptedWait()) {
            DriverLog(log_text::kConnectionAbandoned);
        } else {
            DriverLog(log_text::kConnectionFailed);
        }
        ResetSession();
    }
}

void BleSessionThread::AttemptConnection() {
    using ble::GattCommunicationStatus;

    const uint64_t address = shared->targetAddress.load();
    if (address == 0) {
        DriverLog(log_text::kTargetAddressInvalid);
        ResetSession();
        return;
    }
    const std::string addressText = std::to_string(address);
    DriverLog(log_text::kConnecting, addressText);

    // A device held from an earlier attempt (a late TargetFound while subscribed) is released here
    // without being closed.
    targetDevice = bluetooth_.FromBluetoothAddress(address);
    if (!targetDevice) {
        DriverLog(log_text::kConnectFailed, addressText);
        ResetSession();
        return;
    }
    Remember(targetDevice,
             targetDevice->AddConnectionStatusChanged(MakeConnectionStatusHandler(shared)),
             &ble::BluetoothLEDevice::RemoveConnectionStatusChanged);

    const ble::GattDeviceServicesResult services = targetDevice->GetGattServices();
    if (services.status != GattCommunicationStatus::Success) {
        DriverLog(log_text::kServicesFailed);
        ResetSession();
        return;
    }

    bool subscribed = false;
    const std::size_t serviceCount = services.services.size();
    for (std::size_t i = 0; i < serviceCount; ++i) {
        const std::shared_ptr<ble::GattDeviceService>& service = services.services[i];
        const ble::Guid serviceUuid = service->Uuid();
        if (serviceUuid != accessory::kServiceUuid) {
            continue;
        }
        const std::string serviceText = GuidText(serviceUuid);
        DriverLog(log_text::kFoundService, serviceText);

        const ble::GattCharacteristicsResult characteristics = service->GetCharacteristics();
        if (characteristics.status != GattCommunicationStatus::Success) {
            DriverLog(log_text::kCharacteristicsFailed, serviceText);
            break;  // later services are not examined
        }
        const std::size_t characteristicCount = characteristics.characteristics.size();
        for (std::size_t j = 0; j < characteristicCount; ++j) {
            const std::shared_ptr<ble::GattCharacteristic>& characteristic =
                characteristics.characteristics[j];
            const ble::Guid characteristicUuid = characteristic->Uuid();
            if (characteristicUuid != accessory::kCharacteristicUuid) {
                continue;
            }
            targetCharacteristic = characteristic;
            const std::string characteristicText = GuidText(characteristicUuid);
            DriverLog(log_text::kSubscribing, characteristicText);
            // The handler is in place before the subscription, so the first notification finds it.
            Remember(characteristic,
                     characteristic->AddValueChanged(MakeValueChangedHandler(shared)),
                     &ble::GattCharacteristic::RemoveValueChanged);
            const GattCommunicationStatus status =
                characteristic->WriteClientCharacteristicConfigurationDescriptor(
                    ble::GattClientCharacteristicConfigurationDescriptorValue::Notify);
            if (status == GattCommunicationStatus::Success) {
                DriverLog(log_text::kSubscribed, characteristicText);
                subscribed = true;
            } else {
                DriverLog(log_text::kSubscribeFailed, characteristicText);
            }
        }
    }

    if (subscribed) {
        DriverLog(log_text::kDeviceConnected);
        // Subscribed only replaces the TargetFound this step started from: a ConnectionLost that
        // the connection-status handler stored during the attempt must stand.
        BleSessionState expected = BleSessionState::TargetFound;
        shared->sessionState.compare_exchange_strong(expected, BleSessionState::Subscribed);
    } else {
        DriverLog(log_text::kCharacteristicNotFound);
        ResetSession();
    }
}

}  // namespace trovalin
