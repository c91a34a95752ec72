/*
 * Creates the simulated watcher and device objects, queues their events, and finishes the GATT
 * requests those objects start. A request made on an object goes through Await into
 * CompleteServices, CompleteCharacteristics or CompleteWrite, which take the radio's lock, look
 * the peripheral up again and build the result. The Raise functions, Connect, RefreshLink and
 * AnyStarted take no lock themselves and rely on the caller holding it. Events go to the live
 * objects found in weak lists, while the link and its subscriptions are kept in the peripheral's
 * state.
 */
#include "sim/radio/sim_radio_objects.h"

namespace sim {

std::shared_ptr<ble::AdvertisementWatcher> Radio::Impl::CreateAdvertisementWatcher() {
    Enter(Operation::CreateAdvertisementWatcher);
    auto watcher = std::make_shared<SimWatcher>(*this);
    {
        std::lock_guard lock(mutex);
        watchers.push_back(watcher);
    }
    After(Operation::CreateAdvertisementWatcher);
    return watcher;
}

// Returns null for an unknown address, a scripted refusal or a peripheral set up to yield no
// device. Creating the object does not bring the link up; that waits for the first successful GATT
// request.
std::shared_ptr<ble::BluetoothLEDevice> Radio::Impl::FromBluetoothAddress(uint64_t address) {
    Enter(Operation::FromBluetoothAddress);
    auto device = Await<std::shared_ptr<ble::BluetoothLEDevice>>(
        Operation::FromBluetoothAddress,
        [this, address]() -> std::shared_ptr<ble::BluetoothLEDevice> {
            std::lock_guard lock(mutex);
            PeripheralState* peripheral = Find(address);
            // The refusal is asked for first, so it is taken even when the address is unknown. Its
            // status value is ignored, since this call can only answer with an object or null.
            if (TakeRefusal(Operation::FromBluetoothAddress) || peripheral == nullptr ||
                !peripheral->setup.yieldsDevice) {
                return nullptr;
            }
            // The device object may carry a different name from the advertised one: without a
            // deviceName, the advertised name is used.
            auto created = std::make_shared<SimDevice>(
                *this, address, peripheral->setup.deviceName.value_or(peripheral->setup.name));
            devices.push_back(created);
            return created;
        });
    After(Operation::FromBluetoothAddress);
    return device;
}

bool Radio::Impl::AnyStarted() {
    for (const auto& weak : watchers) {
        if (auto watcher = weak.lock(); watcher && watcher->status == WatcherStatus::Started) {
            return true;
        }
    }
    return false;
}

// The name and address are copied into one args object shared by the receiving watchers, so later
// changes to the peripheral do not alter events already queued.
void Radio::Impl::RaiseAdvertisement(PeripheralState& peripheral, Delivery delivery) {
    auto args = std::make_shared<const SimAdvertisementArgs>(*this, peripheral.setup.name,
                                                             peripheral.setup.address);
    for (const auto& weak : watchers) {
        auto watcher = weak.lock();
        if (!watcher) {
            continue;
        }
        // A watcher that is still Created gets nothing in either mode. EvenToStoppedWatchers adds
        // those that were started and then stopped, as with an advertisement arriving late.
        const bool deliver = watcher->status == WatcherStatus::Started ||
                             (delivery == Delivery::EvenToStoppedWatchers &&
                              watcher->status == WatcherStatus::Stopped);
        if (!deliver) {
            continue;
        }
        // The handler list is captured now, under the lock, rather than when the task runs.
        // Holding the watcher by shared_ptr keeps it alive until its handlers have been called.
        Queue([this, watcher, args, handlers = watcher->received.Snapshot()] {
            ble::InvokeAll(counters, handlers, static_cast<ble::AdvertisementWatcher&>(*watcher),
                           *args);
        });
    }
}

void Radio::Impl::RaiseStopped(const std::shared_ptr<SimWatcher>& watcher, int32_t error) {
    auto args = std::make_shared<const SimStoppedArgs>(error);
    Queue([this, watcher, args, handlers = watcher->stopped.Snapshot()] {
        ble::InvokeAll(counters, handlers, static_cast<ble::AdvertisementWatcher&>(*watcher),
                       *args);
    });
}

void Radio::Impl::RaiseConnectionStatus(uint64_t address) {
    for (const auto& weak : devices) {
        auto device = weak.lock();
        if (!device || device->address != address || device->closed) {
            continue;
        }
        Queue([this, device, handlers = device->statusHandlers.Snapshot()] {
            {
                // The lock covers just this check and is released before the handlers run, so a
                // handler can call device methods that take the same lock.
                std::lock_guard lock(mutex);
                if (device->closed) {
                    return;  // closed since the change: a closed object raises no more events
                }
            }
            ble::InvokeAll(counters, handlers, static_cast<ble::BluetoothLEDevice&>(*device));
        });
    }
}

// Raises the status event on the change from down to up only, so repeated GATT requests over an
// open link stay silent.
void Radio::Impl::Connect(PeripheralState& peripheral) {
    if (!peripheral.connected) {
        peripheral.connected = true;
        RaiseConnectionStatus(peripheral.setup.address);
    }
}

// Drops the link once no open device object for the address is left. With two objects for one
// peripheral, closing the first changes nothing and closing the second disconnects. No status
// event is raised, because there is no open object left to receive it.
void Radio::Impl::RefreshLink(PeripheralState& peripheral) {
    if (!peripheral.connected) {
        return;
    }
    for (const auto& weak : devices) {
        auto device = weak.lock();
        if (device && device->address == peripheral.setup.address && !device->closed) {
            return;
        }
    }
    peripheral.connected = false;
    peripheral.subscribed.clear();
}

ble::GattDeviceServicesResult Radio::Impl::CompleteServices(
    const std::shared_ptr<SimDevice>& device) {
    std::lock_guard lock(mutex);
    // Checked again although GetGattServices already did so, because the device can be closed
    // while the request is waiting.
    ThrowIfClosed(device->closed);
    ble::GattDeviceServicesResult result;
    PeripheralState* peripheral = Find(device->address);
    // This test precedes TakeRefusal, so a scripted refusal is not taken by a request that finds
    // the peripheral unreachable.
    if (peripheral == nullptr || radioOff) {
        result.status = ble::GattCommunicationStatus::Unreachable;
        return result;
    }
    result.status =
        TakeRefusal(Operation::GetGattServices).value_or(peripheral->setup.servicesStatus);
    if (result.status != ble::GattCommunicationStatus::Success) {
        return result;
    }
    // The link comes up on success alone; a failed listing leaves the connection state as it was.
    Connect(*peripheral);
    for (std::size_t i = 0; i < peripheral->setup.services.size(); ++i) {
        result.services.push_back(
            std::make_shared<SimService>(*this, device, i, peripheral->setup.services[i].uuid));
    }
    return result;
}

ble::GattCharacteristicsResult Radio::Impl::CompleteCharacteristics(
    const std::shared_ptr<SimService>& service) {
    std::lock_guard lock(mutex);
    ThrowIfClosed(service->device->closed);
    ble::GattCharacteristicsResult result;
    PeripheralState* peripheral = Find(service->device->address);
    // The index is checked before it is used on the table: index 2 with two services gives
    // Unreachable instead of a read past the end.
    if (peripheral == nullptr || radioOff || service->index >= peripheral->setup.services.size()) {
        result.status = ble::GattCommunicationStatus::Unreachable;
        return result;
    }
    const GattServiceTable& table = peripheral->setup.services[service->index];
    result.status =
        TakeRefusal(Operation::GetCharacteristics).value_or(table.characteristicsStatus);
    if (result.status != ble::GattCommunicationStatus::Success) {
        return result;
    }
    Connect(*peripheral);
    for (std::size_t i = 0; i < table.characteristics.size(); ++i) {
        auto characteristic =
            std::make_shared<SimCharacteristic>(*this, service, i, table.characteristics[i].uuid);
        // Registered before the move below, which leaves the local pointer empty. Services, by
        // contrast, are not put in a registry.
        characteristics.push_back(characteristic);
        result.characteristics.push_back(std::move(characteristic));
    }
    return result;
}

ble::GattCommunicationStatus Radio::Impl::CompleteWrite(
    const std::shared_ptr<SimCharacteristic>& characteristic,
    ble::GattClientCharacteristicConfigurationDescriptorValue value) {
    std::lock_guard lock(mutex);
    const auto& service = characteristic->service;
    ThrowIfClosed(service->device->closed);
    PeripheralState* peripheral = Find(service->device->address);
    if (peripheral == nullptr || radioOff || service->index >= peripheral->setup.services.size() ||
        characteristic->index >=
            peripheral->setup.services[service->index].characteristics.size()) {
        return ble::GattCommunicationStatus::Unreachable;
    }
    const auto status = TakeRefusal(Operation::WriteDescriptor)
                            .value_or(peripheral->setup.services[service->index]
                                          .characteristics[characteristic->index]
                                          .descriptorStatus);
    if (status != ble::GattCommunicationStatus::Success) {
        return status;
    }
    Connect(*peripheral);
    // Subscriptions belong to the peripheral and are keyed by position, for example (1, 0) for the
    // first characteristic of the second service. Two characteristic objects for the same position
    // therefore share one subscription.
    const auto key = std::make_pair(service->index, characteristic->index);
    if (value == ble::GattClientCharacteristicConfigurationDescriptorValue::Notify) {
        peripheral->subscribed.insert(key);
    } else {
        // Any value other than Notify ends the subscription.
        peripheral->subscribed.erase(key);
    }
    return status;
}

}  // namespace sim
