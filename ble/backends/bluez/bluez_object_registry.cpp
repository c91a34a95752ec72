/*
 * Finds the live device and characteristic objects for a path and turns a change there into events
 * for them. Entries hold weak pointers, so registration does not keep an object alive, and one
 * path may have several objects. Under the connection's lock, events are queued in an Outbox;
 * ValueChanged flushes its own after unlocking, while the methods that take an Outbox leave that
 * to their caller. Subscriptions decide whether a value is delivered and end with the link,
 * whereas sessions outlast it and end when the characteristic, the device or bluetoothd goes.
 */
#include "ble/backends/bluez/bluez_object_registry.h"

#include "ble/backends/bluez/bluez_objects.h"

namespace trovalin::ble::bluez {

void BluezObjectRegistry::AddDevice(const std::shared_ptr<BluezDevice>& device) {
    const auto lock = connection_.Lock();
    const DeviceRecord* record = cache_.Find(device->path());
    // Stored without raising an event: this is the status that UpdateDeviceObjects later compares
    // with. A path the cache does not know starts as disconnected, and the object keeps the name
    // it was built with.
    device->connected.store(record != nullptr && record->connected);
    if (record != nullptr) {
        device->SetName(record->name);
    }
    deviceObjects_.emplace(device->path(), Entry<BluezDevice>{device.get(), device});
}

bool BluezObjectRegistry::RemoveDevice(BluezDevice* device) {
    // Declared before the lock, so it is destroyed after the lock is released. If one of these
    // pointers turns out to be an object's last owner, its destructor then runs without the bus's
    // lock held.
    std::vector<std::shared_ptr<void>> keep;
    const auto lock = connection_.Lock();
    bool otherOpen = false;
    auto [begin, end] = deviceObjects_.equal_range(device->path());
    for (auto it = begin; it != end;) {
        // Matched by address, since weak.lock() gives null once the last owner is gone and could
        // not identify an object that is being destroyed.
        if (it->second.raw == device) {
            // erase already returns the next entry, so the increment at the end of the loop is
            // skipped.
            it = deviceObjects_.erase(it);
            continue;
        }
        if (std::shared_ptr<BluezDevice> other = it->second.weak.lock()) {
            otherOpen = otherOpen || !other->closed();
            keep.push_back(std::move(other));
        }
        ++it;
    }
    // With A and B open on one path, removing A returns false and removing B afterwards returns
    // true. An object that is closed but still registered does not count as open.
    return !otherOpen;
}

bool BluezObjectRegistry::OtherOpenDevice(const BluezDevice* device) const {
    // Outlives the lock for the same reason as in RemoveDevice, on the early return as well.
    std::vector<std::shared_ptr<void>> keep;
    const auto lock = connection_.Lock();
    auto [begin, end] = deviceObjects_.equal_range(device->path());
    for (auto it = begin; it != end; ++it) {
        if (it->second.raw == device) {
            continue;
        }
        if (std::shared_ptr<BluezDevice> other = it->second.weak.lock()) {
            // Read before the move, which leaves `other` empty.
            const bool open = !other->closed();
            keep.push_back(std::move(other));
            if (open) {
                return true;
            }
        }
    }
    return false;
}

void BluezObjectRegistry::AddCharacteristic(
    const std::shared_ptr<BluezCharacteristic>& characteristic) {
    const auto lock = connection_.Lock();
    characteristicObjects_.emplace(
        characteristic->path(), Entry<BluezCharacteristic>{characteristic.get(), characteristic});
}

void BluezObjectRegistry::RemoveCharacteristic(BluezCharacteristic* characteristic) {
    const auto lock = connection_.Lock();
    auto [begin, end] = characteristicObjects_.equal_range(characteristic->path());
    for (auto it = begin; it != end; ++it) {
        if (it->second.raw == characteristic) {
            // The loop has to end here, as erasing invalidates `it`.
            characteristicObjects_.erase(it);
            return;
        }
    }
}

void BluezObjectRegistry::SetSubscribed(const std::string& characteristic, bool subscribed) {
    const auto lock = connection_.Lock();
    if (subscribed) {
        subscribed_.insert(characteristic);
    } else {
        subscribed_.erase(characteristic);
    }
}

void BluezObjectRegistry::SetSession(const std::string& characteristic, bool open) {
    const auto lock = connection_.Lock();
    if (open) {
        sessions_.insert(characteristic);
    } else {
        sessions_.erase(characteristic);
    }
}

std::vector<std::string> BluezObjectRegistry::SessionsUnder(const std::string& device) const {
    const auto lock = connection_.Lock();
    std::vector<std::string> paths;
    for (const std::string& path : sessions_) {
        if (IsUnder(path, device)) {
            paths.push_back(path);
        }
    }
    return paths;
}
void BluezObjectRegistry::ValueChanged(const std::string& path, const std::vector<uint8_t>& value) {
    Outbox out;
    {
        const auto lock = connection_.Lock();
        // Values that arrive after the subscription ended, for instance through LinkLost, are
        // dropped here.
        if (subscribed_.count(path) == 0) {
            return;
        }
        auto [begin, end] = characteristicObjects_.equal_range(path);
        for (auto it = begin; it != end; ++it) {
            std::shared_ptr<BluezCharacteristic> characteristic = it->second.weak.lock();
            if (!characteristic) {
                continue;
            }
            // Keeps the object alive until `out` is destroyed, which happens after the inner block
            // has given up the lock.
            out.keep.push_back(characteristic);
            if (characteristic->device().closed()) {
                continue;
            }
            // The event runs later, so it owns what it needs: the object, the handlers as they are
            // now, and a copy of `value`, which is only a reference here. Closing is checked again
            // at delivery, because the device may be closed in between.
            out.events.push_back(
                [characteristic, handlers = characteristic->valueHandlers.Snapshot(), value, this] {
                    // Nothing once the device is closed, since the notification or meanwhile.
                    characteristic->device().DeliverUnlessClosed([&] {
                        ValueArgs args(value);
                        InvokeAll(delivery_.counters(), handlers,
                                  static_cast<GattCharacteristic&>(*characteristic), args);
                    });
                });
        }
    }
    // Outside the inner block, so the lock is no longer held when the events are handed over.
    delivery_.Flush(out);
}

// ---- With the lock held ----

void BluezObjectRegistry::UpdateDeviceObjects(const std::string& path, Outbox& out) {
    const DeviceRecord* record = cache_.Find(path);
    // No record means disconnected, which is how removing a device from the cache turns into a
    // status change.
    const bool connected = record != nullptr && record->connected;
    auto [begin, end] = deviceObjects_.equal_range(path);
    for (auto it = begin; it != end; ++it) {
        std::shared_ptr<BluezDevice> device = it->second.weak.lock();
        if (!device) {
            continue;
        }
        out.keep.push_back(device);
        if (device->closed()) {
            continue;
        }
        if (record != nullptr) {
            // Done before the status comparison, so a new name is taken over even when the
            // connection status stays the same. Without a record the last known name remains.
            device->SetName(record->name);
        }
        // One event per change of this object's status: a loss reported several ways (the
        // link, then the device's removal) is one Disconnected.
        if (device->connected.exchange(connected) == connected) {
            // exchange has stored the new status and returned the old one: going from true to
            // false gets past this line, a second false stops here.
            continue;
        }
        out.events.push_back([device, handlers = device->statusHandlers.Snapshot(), this] {
            // Closed since the change, or meanwhile: a closed object raises no more events.
            device->DeliverUnlessClosed([&] {
                InvokeAll(delivery_.counters(), handlers, static_cast<BluetoothLEDevice&>(*device));
            });
        });
    }
}

void BluezObjectRegistry::LinkLost(const std::string& device) {
    // Our notification sessions end with the link, as the radio's subscriptions do.
    std::erase_if(subscribed_, [&](const std::string& characteristic) {
        return IsUnder(characteristic, device);
    });
}

// The path must have left the cache before this call. Otherwise UpdateDeviceObjects still finds
// the record, and a connected object would stay connected.
void BluezObjectRegistry::DeviceGone(const std::string& path, Outbox& out) {
    auto under = [&](const std::string& characteristic) { return IsUnder(characteristic, path); };
    std::erase_if(subscribed_, under);
    std::erase_if(sessions_, under);
    UpdateDeviceObjects(path, out);
}

void BluezObjectRegistry::CharacteristicGone(const std::string& path) {
    subscribed_.erase(path);
    sessions_.erase(path);
}

void BluezObjectRegistry::BluezGone(Outbox& out) {
    subscribed_.clear();
    sessions_.clear();
    std::vector<std::string> paths;
    for (const auto& entry : deviceObjects_) {
        // Equal keys are neighbours in a multimap, so comparing with the last path is enough to
        // drop duplicates: a, a, b gives a, b. One update per path already reaches each object
        // registered there.
        if (paths.empty() || paths.back() != entry.first) {
            paths.push_back(entry.first);
        }
    }
    for (const std::string& path : paths) {
        // Relies on the cache having been cleared first, so that no path has a record and
        // connected objects turn disconnected.
        UpdateDeviceObjects(path, out);
    }
}

}  // namespace trovalin::ble::bluez
