// The objects the radio hands out: watchers, devices, services and characteristics, and the
// arguments of the events they raise.
#pragma once

#include "sim/radio/sim_radio_internal.h"

namespace sim {

using Impl = Radio::Impl;

// Arguments of one received advertisement. The getters run Enter and After like other radio
// operations, so reading a field is itself an operation that can be scripted.
class SimAdvertisementArgs final : public ble::AdvertisementReceivedEventArgs {
public:
    SimAdvertisementArgs(Impl& radio, std::u16string name, uint64_t address)
        : radio_(radio), name_(std::move(name)), address_(address) {}
    std::u16string LocalName() const override {
        // A const method can still drive the radio, because radio_ is a reference and constness
        // does not reach through it.
        radio_.Enter(Operation::LocalName);
        radio_.After(Operation::LocalName);
        return name_;
    }
    uint64_t BluetoothAddress() const override {
        radio_.Enter(Operation::BluetoothAddress);
        radio_.After(Operation::BluetoothAddress);
        return address_;
    }

private:
    Impl& radio_;
    const std::u16string name_;
    const uint64_t address_;
};

// Arguments of a watcher's stopped event. Error is a plain read that does not pass through Enter
// and After; a stop requested through Stop carries 0.
class SimStoppedArgs final : public ble::WatcherStoppedEventArgs {
public:
    explicit SimStoppedArgs(int32_t error) : error_(error) {}
    int32_t Error() const override { return error_; }

private:
    const int32_t error_;
};

// Arguments of one value change. The bytes are owned here and returned as a copy, so a handler may
// alter what it gets without affecting other handlers given the same object.
class SimValueArgs final : public ble::GattValueChangedEventArgs {
public:
    SimValueArgs(Impl& radio, std::vector<uint8_t> value)
        : radio_(radio), value_(std::move(value)) {}
    std::vector<uint8_t> CharacteristicValue() const override {
        radio_.Enter(Operation::CharacteristicValue);
        radio_.After(Operation::CharacteristicValue);
        return value_;
    }

private:
    Impl& radio_;
    const std::vector<uint8_t> value_;
};

// Created and Stopped both mean not scanning, but they are kept apart because late advertisements
// can reach a Stopped watcher and never a Created one. Start and Stop do not lead back to Created.
enum class WatcherStatus { Created, Started, Stopped };

// A watcher's state and handler lists. Methods call Enter before taking the radio's lock and After
// once it is released. It must be owned by a shared_ptr, since Stop passes shared_from_this to the
// queued event. The fields are public because Radio::Impl reads them when it raises events.
class SimWatcher final : public ble::AdvertisementWatcher,
                         public std::enable_shared_from_this<SimWatcher> {
public:
    explicit SimWatcher(Impl& radio) : radio_(radio) {}

    void SetScanningMode(ble::BluetoothLEScanningMode mode) override {
        radio_.Enter(Operation::SetScanningMode);
        {
            std::lock_guard lock(radio_.mutex);
            // The mode is stored on the radio rather than on the watcher, so with several watchers
            // the latest call wins.
            radio_.lastScanningMode = mode;
        }
        radio_.After(Operation::SetScanningMode);
    }
    ble::EventToken AddReceived(ble::ReceivedHandler handler) override {
        return Add(Operation::AddReceived, received, std::move(handler));
    }
    void RemoveReceived(ble::EventToken token) override {
        Remove(Operation::RemoveReceived, received, token);
    }
    ble::EventToken AddStopped(ble::StoppedHandler handler) override {
        return Add(Operation::AddStopped, stopped, std::move(handler));
    }
    void RemoveStopped(ble::EventToken token) override {
        Remove(Operation::RemoveStopped, stopped, token);
    }
    void Start() override {
        radio_.Enter(Operation::Start);
        {
            std::lock_guard lock(radio_.mutex);
            // Tested before the status changes, so a failed Start leaves the watcher as it was.
            // The exception also skips After.
            if (radio_.radioOff) {
                throw ble::PlatformError(ble::kErrorFail, "the radio is off");
            }
            // A second Start on a running watcher does nothing, while a stopped watcher may be
            // started again.
            if (status != WatcherStatus::Started) {
                status = WatcherStatus::Started;
                // Called with the lock held. The status is already Started here, so a tick that
                // runs once the lock is free finds a started watcher and keeps going.
                radio_.StartAdvertising();
            }
        }
        radio_.After(Operation::Start);
    }
    void Stop() override {
        radio_.Enter(Operation::Stop);
        {
            std::lock_guard lock(radio_.mutex);
            // Stopping a watcher that was never started, or is already stopped, raises no event.
            // The event is queued under the lock, so it is not delivered from inside this call's
            // status change.
            if (status == WatcherStatus::Started) {
                status = WatcherStatus::Stopped;
                radio_.RaiseStopped(shared_from_this(), 0);
            }
        }
        radio_.After(Operation::Stop);
    }

    // Guarded by the radio's lock.
    WatcherStatus status = WatcherStatus::Created;
    HandlerList<ble::ReceivedHandler> received;
    HandlerList<ble::StoppedHandler> stopped;

private:
    // Shared by both events. The token is copied out of the locked block so that After runs
    // without the lock.
    template <typename Handler>
    ble::EventToken Add(Operation op, HandlerList<Handler>& list, Handler handler) {
        radio_.Enter(op);
        ble::EventToken token;
        {
            std::lock_guard lock(radio_.mutex);
            token = list.Add(std::move(handler));
        }
        radio_.After(op);
        return token;
    }
    template <typename Handler>
    void Remove(Operation op, HandlerList<Handler>& list, ble::EventToken token) {
        radio_.Enter(op);
        {
            std::lock_guard lock(radio_.mutex);
            list.Remove(token);
        }
        radio_.After(op);
    }

    Impl& radio_;
};

// One handle to a peripheral, known by its address; several may exist for the same peripheral and
// share its link. The connection state is looked up on the radio instead of being stored here.
// Closing is final: closed is never reset, and methods that check it throw from then on.
class SimDevice final : public ble::BluetoothLEDevice,
                        public std::enable_shared_from_this<SimDevice> {
public:
    SimDevice(Impl& radio, uint64_t address, std::u16string name)
        : address(address), radio_(radio), name_(std::move(name)) {}

    ble::EventToken AddConnectionStatusChanged(
        ble::ConnectionStatusChangedHandler handler) override {
        radio_.Enter(Operation::AddConnectionStatusChanged);
        ble::EventToken token;
        {
            std::lock_guard lock(radio_.mutex);
            // Checked under the same lock that Close takes, so no handler can be added to a list
            // that Close has already cleared.
            ThrowIfClosed(closed);
            token = statusHandlers.Add(std::move(handler));
        }
        radio_.After(Operation::AddConnectionStatusChanged);
        return token;
    }
    // Unlike adding, removing does not check closed, so a program may drop its tokens after Close.
    void RemoveConnectionStatusChanged(ble::EventToken token) override {
        radio_.Enter(Operation::RemoveConnectionStatusChanged);
        {
            std::lock_guard lock(radio_.mutex);
            statusHandlers.Remove(token);
        }
        radio_.After(Operation::RemoveConnectionStatusChanged);
    }
    ble::BluetoothConnectionStatus ConnectionStatus() const override {
        radio_.Enter(Operation::ConnectionStatus);
        bool up = false;
        {
            std::lock_guard lock(radio_.mutex);
            ThrowIfClosed(closed);
            PeripheralState* peripheral = radio_.Find(address);
            // An address the radio no longer knows reads as Disconnected rather than as an error.
            up = peripheral != nullptr && peripheral->connected;
        }
        radio_.After(Operation::ConnectionStatus);
        return up ? ble::BluetoothConnectionStatus::Connected
                  : ble::BluetoothConnectionStatus::Disconnected;
    }
    // The name is const, so it can be read outside the lock; the lock is needed for the closed
    // check alone.
    std::u16string Name() const override {
        radio_.Enter(Operation::Name);
        {
            std::lock_guard lock(radio_.mutex);
            ThrowIfClosed(closed);
        }
        radio_.After(Operation::Name);
        return name_;
    }
    // A closed device fails at once, before anything is awaited. The locked block must end before
    // Await, because CompleteServices takes the same lock.
    ble::GattDeviceServicesResult GetGattServices() override {
        radio_.Enter(Operation::GetGattServices);
        {
            std::lock_guard lock(radio_.mutex);
            ThrowIfClosed(closed);
        }
        // The callback holds its own reference, so the device stays alive for as long as the
        // request is pending.
        auto self = shared_from_this();
        auto result = radio_.Await<ble::GattDeviceServicesResult>(
            Operation::GetGattServices, [self] { return self->radio_.CompleteServices(self); });
        radio_.After(Operation::GetGattServices);
        return result;
    }
    // Safe to repeat: a second Close changes no state, though it still counts as an operation
    // through Enter and After.
    void Close() override {
        radio_.Enter(Operation::Close);
        {
            std::lock_guard lock(radio_.mutex);
            if (!closed) {
                // Set before RefreshLink, which looks for devices that are not closed; in the
                // other order this device would keep its own link up.
                closed = true;
                // Status events already queued carry their own handler snapshot, so clearing the
                // list does not stop them; their own check of closed does.
                statusHandlers.Clear();
                if (PeripheralState* peripheral = radio_.Find(address)) {
                    radio_.RefreshLink(*peripheral);
                }
            }
        }
        radio_.After(Operation::Close);
    }

    const uint64_t address;
    // Guarded by the radio's lock.
    bool closed = false;
    HandlerList<ble::ConnectionStatusChangedHandler> statusHandlers;

private:
    Impl& radio_;
    const std::u16string name_;
};

// One service of a device's listing, found by its index in the peripheral's table. It holds a
// strong reference to the device, so keeping a service keeps the device object alive and, unless
// closed, its link up.
class SimService final : public ble::GattDeviceService,
                         public std::enable_shared_from_this<SimService> {
public:
    SimService(Impl& radio, std::shared_ptr<SimDevice> device, std::size_t index, Guid uuid)
        : device(std::move(device)), index(index), uuid(uuid), radio_(radio) {}

    Guid Uuid() const override {
        radio_.Enter(Operation::ServiceUuid);
        radio_.After(Operation::ServiceUuid);
        return uuid;
    }
    ble::GattCharacteristicsResult GetCharacteristics() override {
        radio_.Enter(Operation::GetCharacteristics);
        {
            std::lock_guard lock(radio_.mutex);
            // A service has no closed state of its own; closing the device ends its services and
            // characteristics too.
            ThrowIfClosed(device->closed);
        }
        // The callback's reference to the service also holds the device, which
        // CompleteCharacteristics reads through it.
        auto self = shared_from_this();
        auto result = radio_.Await<ble::GattCharacteristicsResult>(
            Operation::GetCharacteristics,
            [self] { return self->radio_.CompleteCharacteristics(self); });
        radio_.After(Operation::GetCharacteristics);
        return result;
    }

    const std::shared_ptr<SimDevice> device;
    const std::size_t index;
    const Guid uuid;

private:
    Impl& radio_;
};

// One characteristic, placed by its own index and its service's index. The chain of strong
// references runs from characteristic to service to device. Handlers belong to this object,
// whereas the subscription written through the descriptor belongs to the peripheral.
class SimCharacteristic final : public ble::GattCharacteristic,
                                public std::enable_shared_from_this<SimCharacteristic> {
public:
    SimCharacteristic(Impl& radio, std::shared_ptr<SimService> service, std::size_t index,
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
            std::lock_guard lock(radio_.mutex);
            ThrowIfClosed(service->device->closed);
            // Adding a handler does not subscribe; that takes a descriptor write of Notify.
            token = valueHandlers.Add(std::move(handler));
        }
        radio_.After(Operation::AddValueChanged);
        return token;
    }
    void RemoveValueChanged(ble::EventToken token) override {
        radio_.Enter(Operation::RemoveValueChanged);
        {
            std::lock_guard lock(radio_.mutex);
            valueHandlers.Remove(token);
        }
        radio_.After(Operation::RemoveValueChanged);
    }
    // Reports a refused or unreachable write through the returned status, but throws if the device
    // is closed, either now or by the time CompleteWrite runs.
    ble::GattCommunicationStatus WriteClientCharacteristicConfigurationDescriptor(
        ble::GattClientCharacteristicConfigurationDescriptorValue value) override {
        radio_.Enter(Operation::WriteDescriptor);
        {
            std::lock_guard lock(radio_.mutex);
            ThrowIfClosed(service->device->closed);
        }
        auto self = shared_from_this();
        auto status = radio_.Await<ble::GattCommunicationStatus>(
            Operation::WriteDescriptor,
            [self, value] { return self->radio_.CompleteWrite(self, value); });
        radio_.After(Operation::WriteDescriptor);
        return status;
    }

    const std::shared_ptr<SimService> service;
    const std::size_t index;
    const Guid uuid;
    // Guarded by the radio's lock.
    HandlerList<ble::ValueChangedHandler> valueHandlers;

private:
    Impl& radio_;
};

// Live objects of a registry, pruning the dead ones. The caller holds the radio's lock; the
// references it gets back must outlive that lock (see `keep` in the callers), so that no object
// is destroyed under it.
template <typename T>
std::vector<std::shared_ptr<T>> Live(std::vector<std::weak_ptr<T>>& registry) {
    std::vector<std::shared_ptr<T>> live;
    // The registry's size is an upper bound: with three entries of which one is dead, two are
    // returned and two remain registered.
    live.reserve(registry.size());
    // One pass both prunes and collects. The predicate has a side effect, which works because it
    // is applied once to each entry.
    std::erase_if(registry, [&](const std::weak_ptr<T>& weak) {
        // The locked pointer serves as both the test and the reference kept, so the object cannot
        // die between the two.
        auto object = weak.lock();
        if (!object) {
            return true;
        }
        live.push_back(std::move(object));
        return false;
    });
    return live;
}

}  // namespace sim
