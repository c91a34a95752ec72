/*
 * Gives back what a run holds, with the objects that depend on the device going before the device
 * itself. The subscription is ended while the characteristic and the device are still there to
 * take the write. Parts that a run never reached are empty and passed over, so a run that ended
 * early can be cleaned up the same way.
 */
#include "check/ble_clean_up.h"

#include "check/ble_call_guard.h"

namespace trovalin::check {

namespace {

using namespace std::chrono_literals;

void EndSubscription(ble::BluetoothLE& bluetooth, BleHeld& held) {
    if (!held.characteristic) {
        return;
    }
    if (held.subscribed) {
        // The empty stop function keeps an earlier stop request from cutting this write short.
        CallBounded(bluetooth, 5s, {}, [&] {
            return held.characteristic->WriteClientCharacteristicConfigurationDescriptor(
                ble::GattClientCharacteristicConfigurationDescriptorValue::None);
        });
    }
    if (held.valueToken) {
        try {
            held.characteristic->RemoveValueChanged(*held.valueToken);
        } catch (...) {
        }
    }
}

void CloseDevice(BleHeld& held) {
    if (!held.device) {
        return;
    }
    try {
        if (held.statusToken) {
            held.device->RemoveConnectionStatusChanged(*held.statusToken);
        }
    } catch (...) {
    }
    // A separate try, so that the device is closed even when removing its handler threw.
    try {
        held.device->Close();
    } catch (...) {
    }
}

}  // namespace

void CleanUp(ble::BluetoothLE& bluetooth, BleHeld& held) {
    // The lists first, the last read first.
    held.characteristics.reset();
    held.service.reset();
    held.services.reset();
    EndSubscription(bluetooth, held);
    held.characteristic.reset();
    CloseDevice(held);
    held.device.reset();
    held.watcher.reset();
}

}  // namespace trovalin::check
