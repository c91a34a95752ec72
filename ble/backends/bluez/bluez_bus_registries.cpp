/*
 * Keeps the bus's registers of live device and characteristic objects, and the sets of
 * characteristic paths that are subscribed or have a session, all guarded by mutex_. Objects are
 * filed by D-Bus path, several to a path if need be, with a raw pointer for identity and a weak
 * one for use, so being registered does not keep an object alive.
 */
#include "ble/backends/bluez/bluez_bus_internal.h"

#include "ble/backends/bluez/bluez_objects.h"

namespace trovalin::ble::bluez {

// ---- Objects ----

void Bus::AddDevice(const std::shared_ptr<BluezDevice>& device) {
    // One lock spans copying the record and registering, so a change made under mutex_ cannot fall
    // between the two and miss this device.
    std::lock_guard lock(mutex_);
    const auto record = devices_.find(device->path());
    device->connected.store(record != devices_.end() && record->second.connected);
    if (record != devices_.end()) {
        device->SetName(record->second.name);
    }
    deviceObjects_.emplace(device->path(), Entry<BluezDevice>{device.get(), device});
}

// True when no other open object shares the path: with two registered and the other one closed or
// expired, the answer is true.
bool Bus::RemoveDevice(BluezDevice* device) {
    // Declared before the lock, so destroyed after it is released: if a reference taken below
    // turns out to be the last, the device's destructor does not run with mutex_ held.
    std::vector<std::shared_ptr<void>> keep;
    std::lock_guard lock(mutex_);
    bool otherOpen = false;
    auto [begin, end] = deviceObjects_.equal_range(device->path());
    for (auto it = begin; it != end;) {
        // Compared by raw pointer, which still matches once the weak one has expired.
        if (it->second.raw == device) {
            it = deviceObjects_.erase(it);
            continue;
        }
        if (std::shared_ptr<BluezDevice> other = it->second.weak.lock()) {
            otherOpen = otherOpen || !other->closed();
            keep.push_back(std::move(other));
        }
        ++it;
    }
    return !otherOpen;
}

bool Bus::OtherOpenDevice(const BluezDevice* device) const {
    std::vector<std::shared_ptr<void>> keep;
    std::lock_guard lock(mutex_);
    auto [begin, end] = deviceObjects_.equal_range(device->path());
    for (auto it = begin; it != end; ++it) {
        if (it->second.raw == device) {
            continue;
        }
        if (std::shared_ptr<BluezDevice> other = it->second.weak.lock()) {
            const bool open = !other->closed();
            keep.push_back(std::move(other));
            if (open) {
                return true;
            }
        }
    }
    return false;
}

void Bus::AddCharacteristic(const std::shared_ptr<BluezCharacteristic>& characteristic) {
    std::lock_guard lock(mutex_);
    characteristicObjects_.emplace(
        characteristic->path(), Entry<BluezCharacteristic>{characteristic.get(), characteristic});
}

void Bus::RemoveCharacteristic(BluezCharacteristic* characteristic) {
    std::lock_guard lock(mutex_);
    auto [begin, end] = characteristicObjects_.equal_range(characteristic->path());
    for (auto it = begin; it != end; ++it) {
        if (it->second.raw == characteristic) {
            // Erasing invalidates the iterator, so the loop must end here.
            characteristicObjects_.erase(it);
            return;
        }
    }
}

void Bus::SetSubscribed(const std::string& characteristic, bool subscribed) {
    std::lock_guard lock(mutex_);
    if (subscribed) {
        subscribed_.insert(characteristic);
    } else {
        // One call with false drops the path, however many calls with true came before.
        subscribed_.erase(characteristic);
    }
}

void Bus::SetSession(const std::string& characteristic, bool open) {
    std::lock_guard lock(mutex_);
    if (open) {
        sessions_.insert(characteristic);
    } else {
        sessions_.erase(characteristic);
    }
}

std::vector<std::string> Bus::SessionsUnder(const std::string& device) const {
    std::lock_guard lock(mutex_);
    // Copies, so the caller can go through them without the lock.
    std::vector<std::string> paths;
    for (const std::string& path : sessions_) {
        if (IsUnder(path, device)) {
            paths.push_back(path);
        }
    }
    return paths;
}

}  // namespace trovalin::ble::bluez
