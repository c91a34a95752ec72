/*
 * Keeps a map of device records and one of adapters' power states, and lets callers wait for a
 * device to reach a state. The public reads and waits take the connection's lock themselves; the
 * methods below the "lock held" line rely on the caller having it, so that one signal's changes
 * appear as a whole. Seed fills gaps, PutDevice replaces a record and ChangeDevice edits it in
 * place. The `losses` count is carried through the last two, so it grows as long as the device
 * stays in the map.
 */
#include "ble/backends/bluez/bluez_device_cache.h"

#include <algorithm>

#include "ble/backends/bluez/bluez_text.h"

namespace trovalin::ble::bluez {

namespace {

bool Contains(const std::vector<std::string>& names, const char* name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::optional<DeviceRecord> BluezDeviceCache::Device(const std::string& path) const {
    const auto lock = connection_.Lock();
    const auto it = devices_.find(path);
    if (it == devices_.end()) {
        return std::nullopt;
    }
    // A copy, so the caller can use it after the lock is given up.
    return it->second;
}

bool BluezDeviceCache::WaitForDevice(const std::string& path,
                                     const std::function<bool(const DeviceRecord*)>& done,
                                     std::chrono::milliseconds timeout) {
    auto lock = connection_.Lock();
    // Looks the path up afresh for each test, since the record can be added, replaced or erased
    // while the wait has given up the lock.
    auto check = [&] {
        const auto it = devices_.find(path);
        return done(it == devices_.end() ? nullptr : &it->second);
    };
    connection_.WaitUntil(lock, std::chrono::steady_clock::now() + timeout, "device",
                          [&] { return check() || !connection_.Alive(); });
    // Interrupted, a wait gives no answer, not even one the picture holds already, as a call
    // gives none: the loss that cancelling an interrupted connection causes can land between a
    // caller's look at the device and this wait, and must not pass for the outcome it waits for.
    if (connection_.Alive() && connection_.interruption().Interrupted()) {
        lock.unlock();
        ThrowAborted();
    }
    // Reached on success, on time-out and on a dead connection alike, so the result is what `done`
    // says about the record as it stands now.
    return check();
}

void BluezDeviceCache::Seed(const ManagedObjects& objects) {
    const auto lock = connection_.Lock();
    for (const auto& [path, interfaces] : objects) {
        if (const Properties* adapter = InterfaceOf(interfaces, kAdapterInterface)) {
            // try_emplace leaves an existing entry alone: if a signal has already set the adapter
            // to off and the older answer says on, it stays off. The devices below follow the same
            // rule.
            adapters_.try_emplace(path, PropertyOf<bool>(*adapter, "Powered").value_or(false));
        }
        if (const Properties* device = InterfaceOf(interfaces, kDeviceInterface)) {
            devices_.try_emplace(path, RecordOf(path, *device));
        }
    }
}

// ---- With the lock held ----

const DeviceRecord* BluezDeviceCache::Find(const std::string& path) const {
    const auto it = devices_.find(path);
    // Points into the map, so it must not be used after the lock is given up or the device is
    // removed.
    return it == devices_.end() ? nullptr : &it->second;
}

void BluezDeviceCache::SetAdapter(const std::string& path, bool powered) {
    adapters_[path] = powered;
}

void BluezDeviceCache::RemoveAdapter(const std::string& path) {
    adapters_.erase(path);
}

std::vector<std::string> BluezDeviceCache::DevicesOn(const std::string& adapter) const {
    std::vector<std::string> paths;
    for (const auto& [device, record] : devices_) {
        if (record.adapter == adapter) {
            paths.push_back(device);
        }
    }
    return paths;
}

const DeviceRecord& BluezDeviceCache::PutDevice(const std::string& path,
                                                const Properties& properties) {
    DeviceRecord record = RecordOf(path, properties);
    if (const auto old = devices_.find(path); old != devices_.end()) {
        // RecordOf starts at 0 losses. A device with 2 losses that is announced again keeps 2,
        // while its other fields come from the new properties.
        record.losses = old->second.losses;
    }
    return devices_[path] = record;
}

const DeviceRecord* BluezDeviceCache::ChangeDevice(const std::string& path,
                                                   const Properties& changed,
                                                   const std::vector<std::string>& invalidated,
                                                   bool& linkLost) {
    // Set before the lookup, so the caller reads a defined value even when the device is unknown
    // and null is returned.
    linkLost = false;
    const auto it = devices_.find(path);
    if (it == devices_.end()) {
        return nullptr;
    }
    DeviceRecord& record = it->second;
    if (const auto address = PropertyOf<std::string>(changed, "Address")) {
        record.address = ParseAddress(*address);
    }
    // A new value wins over an invalidation of the same name. Properties in neither list keep
    // their recorded value.
    if (const auto name = PropertyOf<std::string>(changed, "Name")) {
        record.name = *name;
    } else if (Contains(invalidated, "Name")) {
        record.name.reset();
    }
    if (const auto connected = PropertyOf<bool>(changed, "Connected")) {
        // Counts a change from connected to not connected, not a repeated false. With losses at 1,
        // the first Connected=false makes it 2 and sets `linkLost`; a second one leaves it at 2
        // and `linkLost` false.
        if (record.connected && !*connected) {
            ++record.losses;
            record.servicesResolved = false;
            linkLost = true;
        }
        record.connected = *connected;
    }
    // Applied after Connected, so a ServicesResolved value in the same change overrides the reset
    // made there.
    if (const auto resolved = PropertyOf<bool>(changed, "ServicesResolved")) {
        record.servicesResolved = *resolved;
    }
    return &record;
}

void BluezDeviceCache::RemoveDevice(const std::string& path) {
    // The loss count goes with the record; if the path is announced again, it starts from 0.
    devices_.erase(path);
}

void BluezDeviceCache::Clear() {
    devices_.clear();
    adapters_.clear();
}

}  // namespace trovalin::ble::bluez
