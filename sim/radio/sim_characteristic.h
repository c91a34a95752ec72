// The radio's GATT characteristic object: one characteristic of a service object's listing, by
// its index in the service's table. A successful Notify write subscribes it until the link ends.
#pragma once

#include "sim/radio/radio_core.h"
#include "sim/radio/sim_service.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

namespace sim {

// Runs its operations in one pattern: Enter first, so that a scripted fault throws before anything
// changes, then the action under the radio's lock, then After with the lock released, so that a
// hook can call back into the radio.
class SimCharacteristic final : public ble::GattCharacteristic,
                                public std::enable_shared_from_this<SimCharacteristic> {
public:
    SimCharacteristic(RadioCore& radio, std::shared_ptr<SimService> service, std::size_t index,
                      Guid uuid)
        : service(std::move(service)), index(index), uuid(uuid), radio_(radio) {}

    Guid Uuid() const override {
        radio_.Enter(Operation::CharacteristicUuid);
        radio_.After(Operation::CharacteristicUuid);
        return uuid;
    }
    ble::EventToken AddValueChanged(ble::ValueChangedHandler handler) override {
        radio_.Enter(Operation::AddValueChanged);
        ble::EventToken token;
        {
            std::lock_guard lock(radio_.Mutex());
            // Checked under the same lock as the Add, so the device cannot be closed between the
            // two.
            ThrowIfClosed(service->device->closed);
            token = valueHandlers.Add(std::move(handler));
        }
        radio_.After(Operation::AddValueChanged);
        return token;
    }
    void RemoveValueChanged(ble::EventToken token) override {
        radio_.Enter(Operation::RemoveValueChanged);
        {
            std::lock_guard lock(radio_.Mutex());
            // There is no closed check here, so a handler can still be removed once the device is
            // closed.
            valueHandlers.Remove(token);
        }
        radio_.After(Operation::RemoveValueChanged);
    }
    ble::GattCommunicationStatus WriteClientCharacteristicConfigurationDescriptor(
        ble::GattClientCharacteristicConfigurationDescriptorValue value) override {
        radio_.Enter(Operation::WriteDescriptor);
        {
            std::lock_guard lock(radio_.Mutex());
            // Holds only for the moment of the call: the lock is released before the wait, so the
            // device may be closed by the time CompleteWrite runs.
            ThrowIfClosed(service->device->closed);
        }
        // The completion owns a reference, so the characteristic outlives a caller that lets go of
        // it before the completion has run.
        auto self = shared_from_this();
        auto status = radio_.Await<ble::GattCommunicationStatus>(
            Operation::WriteDescriptor,
            [self, value] { return self->radio_.CompleteWrite(self, value); });
        radio_.After(Operation::WriteDescriptor);
        return status;
    }

    const std::shared_ptr<SimService> service;
    // Tells apart characteristics of one service that share a UUID.
    const std::size_t index;
    const Guid uuid;
    // Guarded by the radio's lock.
    ble::HandlerList<ble::ValueChangedHandler> valueHandlers;

private:
    // Not owned; the core must outlive this object.
    RadioCore& radio_;
};

}  // namespace sim
