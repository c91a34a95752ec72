// The radio's device object: one of possibly several open on a peripheral. Its link is the
// peripheral's, made by the first GATT operation that needs it.
#pragma once

#include "sim/radio/radio_core.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace sim {

// Holds only its own closed flag, name and status handlers; whether the link is up is asked of the
// radio by address, so two objects on one peripheral report the same link. Nothing here sets
// `closed` back to false, so a closed object stays closed and a new one is needed to go on.
class SimDevice final : public ble::BluetoothLEDevice,
                        public std::enable_shared_from_this<SimDevice> {
public:
    SimDevice(RadioCore& radio, uint64_t address, std::u16string name)
        : address(address), radio_(radio), name_(std::move(name)) {}

    ble::EventToken AddConnectionStatusChanged(
        ble::ConnectionStatusChangedHandler handler) override {
        radio_.Enter(Operation::AddConnectionStatusChanged);
        ble::EventToken token;
        {
            std::lock_guard lock(radio_.Mutex());
            // Check and Add share one lock with Close: either Close comes later and clears this
            // handler, or it came first and this throws. No handler is left on a closed object.
            ThrowIfClosed(closed);
            token = statusHandlers.Add(std::move(handler));
        }
        radio_.After(Operation::AddConnectionStatusChanged);
        return token;
    }
    void RemoveConnectionStatusChanged(ble::EventToken token) override {
        radio_.Enter(Operation::RemoveConnectionStatusChanged);
        {
            std::lock_guard lock(radio_.Mutex());
            statusHandlers.Remove(token);
        }
        radio_.After(Operation::RemoveConnectionStatusChanged);
    }
    ble::BluetoothConnectionStatus ConnectionStatus() const override {
        radio_.Enter(Operation::ConnectionStatus);
        bool up = false;
        {
            std::lock_guard lock(radio_.Mutex());
            ThrowIfClosed(closed);
            // Read before the hook runs, so a hook that drops the link does not change this call's
            // answer: it still returns Connected, and the next call sees the change.
            up = radio_.IsLinkUp(address);
        }
        radio_.After(Operation::ConnectionStatus);
        return up ? ble::BluetoothConnectionStatus::Connected
                  : ble::BluetoothConnectionStatus::Disconnected;
    }
    std::u16string Name() const override {
        radio_.Enter(Operation::Name);
        {
            std::lock_guard lock(radio_.Mutex());
            ThrowIfClosed(closed);
        }
        radio_.After(Operation::Name);
        // Needs no lock, as the name is const.
        return name_;
    }
    ble::GattDeviceServicesResult GetGattServices() override {
        radio_.Enter(Operation::GetGattServices);
        {
            std::lock_guard lock(radio_.Mutex());
            ThrowIfClosed(closed);
        }
        // Keeps the device alive until its completion has run, even if the caller drops its last
        // reference.
        auto self = shared_from_this();
        auto result = radio_.Await<ble::GattDeviceServicesResult>(
            Operation::GetGattServices, [self] { return self->radio_.CompleteServices(self); });
        radio_.After(Operation::GetGattServices);
        return result;
    }
    void Close() override {
        radio_.Enter(Operation::Close);
        {
            std::lock_guard lock(radio_.Mutex());
            // A second Close is still counted and runs its hook, but changes nothing else. A fault
            // scripted for Close throws in Enter, before this point, so the device stays open and
            // a later Close can still act.
            if (!closed) {
                closed = true;
                statusHandlers.Clear();
                // Must follow `closed = true`, so that this object no longer counts as open when
                // the radio decides whether the link still has a holder.
                radio_.RefreshLink(address);
            }
        }
        radio_.After(Operation::Close);
    }

    const uint64_t address;
    // Guarded by the radio's lock.
    bool closed = false;
    ble::HandlerList<ble::ConnectionStatusChangedHandler> statusHandlers;

private:
    RadioCore& radio_;
    const std::u16string name_;
};

}  // namespace sim
