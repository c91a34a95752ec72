#include "ble/backends/bluez/bluez_bus_internal.h"

#include <algorithm>
#include <iterator>

#include "ble/backends/bluez/bluez_objects.h"
#include "ble/backends/bluez/bluez_text.h"
#include "platform/text.h"

namespace trovalin::ble::bluez {

namespace {

// The Device1 properties that an advertisement or its scan response carries: a change of one of
// them is bluetoothd having heard the device again.
bool IsAdvertised(const std::string& property) {
    static const char* const kAdvertised[] = {
        "RSSI",
        "TxPower",
        "Name",
        "UUIDs",
        "ManufacturerData",
        "ServiceData",
        "AdvertisingData",
        "AdvertisingFlags",
        "Appearance",
    };
    return std::any_of(std::begin(kAdvertised), std::end(kAdvertised),
                       [&](const char* name) { return property == name; });
}

std::string ParentPath(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool Contains(const std::vector<std::string>& names, const char* name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

bool IsUnder(const std::string& path, const std::string& parent) {
    return path.size() > parent.size() && path.compare(0, parent.size(), parent) == 0 &&
           path[parent.size()] == '/';
}

DeviceRecord RecordOf(const std::string& path, const Properties& properties) {
    DeviceRecord record;
    const auto adapter = PropertyOf<ObjectPath>(properties, "Adapter");
    record.adapter = adapter ? adapter->value : ParentPath(path);
    if (const auto address = PropertyOf<std::string>(properties, "Address")) {
        record.address = ParseAddress(*address);
    }
    record.name = PropertyOf<std::string>(properties, "Name");
    record.connected = PropertyOf<bool>(properties, "Connected").value_or(false);
    record.servicesResolved = PropertyOf<bool>(properties, "ServicesResolved").value_or(false);
    return record;
}

// ---- The picture ----

std::optional<DeviceRecord> Bus::Device(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto it = devices_.find(path);
    if (it == devices_.end()) {
        return std::nullopt;
    }
    return it->second;
}

bool Bus::WaitForDevice(const std::string& path,
                        const std::function<bool(const DeviceRecord*)>& done,
                        std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    auto check = [&] {
        const auto it = devices_.find(path);
        return done(it == devices_.end() ? nullptr : &it->second);
    };
    WaitUntil(lock, std::chrono::steady_clock::now() + timeout, "device",
              [&] { return check() || !alive_.load(); });
    // Interrupted, a wait gives no answer, not even one the picture holds already, as a call
    // gives none: the loss that cancelling an interrupted connection causes can land between a
    // caller's look at the device and this wait, and must not pass for the outcome it waits for.
    if (alive_.load() && interruption_->Interrupted()) {
        lock.unlock();
        ThrowAborted();
    }
    return check();
}

// ---- Signals, on the loop thread: decoded, applied to the picture, events handed over ----

void Bus::OnObjectManagerSignal(sd_bus_message* message) noexcept {
    try {
        const char* const name = sd_bus_message_get_member(message);
        const std::string member = name != nullptr ? name : "";
        if (member == "InterfacesAdded") {
            const std::string path = ReadText(message, SD_BUS_TYPE_OBJECT_PATH);
            const Interfaces interfaces = ReadInterfaces(message);
            InterfacesAdded(path, interfaces);
        } else if (member == "InterfacesRemoved") {
            const std::string path = ReadText(message, SD_BUS_TYPE_OBJECT_PATH);
            const std::vector<std::string> interfaces = ReadTexts(message);
            InterfacesRemoved(path, interfaces);
        }
    } catch (...) {
        // A signal that does not decode is dropped.
    }
}

void Bus::OnPropertiesChanged(sd_bus_message* message) noexcept {
    try {
        const std::string interface = ReadText(message);
        const Properties changed = ReadProperties(message);
        const std::vector<std::string> invalidated = ReadTexts(message);
        const char* const object = sd_bus_message_get_path(message);
        const std::string path = object != nullptr ? object : "";
        if (interface == kDeviceInterface) {
            DevicePropertiesChanged(path, changed, invalidated);
        } else if (interface == kCharacteristicInterface) {
            if (auto value = PropertyOf<std::vector<uint8_t>>(changed, "Value")) {
                ValueChanged(path, *value);
            }
        } else if (interface == kAdapterInterface) {
            const auto powered = PropertyOf<bool>(changed, "Powered");
            if (!powered) {
                return;
            }
            Outbox out;
            {
                std::lock_guard lock(mutex_);
                adapters_[path] = *powered;
                if (!*powered) {
                    // Discovery ends with the power.
                    StopWatchers(path, out);
                }
            }
            Flush(out);
        }
    } catch (...) {
    }
}

void Bus::OnNameOwnerChanged(sd_bus_message* message) noexcept {
    try {
        const std::string name = ReadText(message);
        const std::string oldOwner = ReadText(message);
        if (name == kBluezService && !oldOwner.empty()) {
            BluezGone();
        }
    } catch (...) {
    }
}

void Bus::InterfacesAdded(const std::string& path, const Interfaces& interfaces) {
    Outbox out;
    {
        std::lock_guard lock(mutex_);
        if (const Properties* adapter = InterfaceOf(interfaces, kAdapterInterface)) {
            adapters_[path] = PropertyOf<bool>(*adapter, "Powered").value_or(false);
        }
        if (const Properties* properties = InterfaceOf(interfaces, kDeviceInterface)) {
            DeviceRecord record = RecordOf(path, *properties);
            if (const auto old = devices_.find(path); old != devices_.end()) {
                record.losses = old->second.losses;
            }
            const DeviceRecord& stored = devices_[path] = record;
            UpdateDeviceObjects(path, out);
            Advertise(stored, out);
        }
    }
    Flush(out);
}

void Bus::InterfacesRemoved(const std::string& path, const std::vector<std::string>& interfaces) {
    Outbox out;
    {
        std::lock_guard lock(mutex_);
        if (Contains(interfaces, kCharacteristicInterface)) {
            subscribed_.erase(path);
            sessions_.erase(path);
        }
        if (Contains(interfaces, kDeviceInterface)) {
            DeviceGone(path, out);
        }
        if (Contains(interfaces, kAdapterInterface)) {
            adapters_.erase(path);
            std::vector<std::string> gone;
            for (const auto& [device, record] : devices_) {
                if (record.adapter == path) {
                    gone.push_back(device);
                }
            }
            for (const std::string& device : gone) {
                DeviceGone(device, out);
            }
            StopWatchers(path, out);
        }
    }
    Flush(out);
}

void Bus::DevicePropertiesChanged(const std::string& path, const Properties& changed,
                                  const std::vector<std::string>& invalidated) {
    Outbox out;
    {
        std::lock_guard lock(mutex_);
        const auto it = devices_.find(path);
        if (it == devices_.end()) {
            // Not announced to this connection: its InterfacesAdded or the next answer tells all.
            return;
        }
        DeviceRecord& record = it->second;
        if (const auto address = PropertyOf<std::string>(changed, "Address")) {
            record.address = ParseAddress(*address);
        }
        if (const auto name = PropertyOf<std::string>(changed, "Name")) {
            record.name = *name;
        } else if (Contains(invalidated, "Name")) {
            record.name.reset();
        }
        if (const auto connected = PropertyOf<bool>(changed, "Connected")) {
            if (record.connected && !*connected) {
                ++record.losses;
                record.servicesResolved = false;
                // Our notification sessions end with the link, as the radio's subscriptions do.
                std::erase_if(subscribed_, [&](const std::string& characteristic) {
                    return IsUnder(characteristic, path);
                });
            }
            record.connected = *connected;
        }
        if (const auto resolved = PropertyOf<bool>(changed, "ServicesResolved")) {
            record.servicesResolved = *resolved;
        }
        UpdateDeviceObjects(path, out);
        const bool heard = std::any_of(changed.begin(), changed.end(),
                                       [](const auto& entry) { return IsAdvertised(entry.first); });
        if (heard) {
            Advertise(record, out);
        }
    }
    Flush(out);
}

void Bus::ValueChanged(const std::string& path, const std::vector<uint8_t>& value) {
    Outbox out;
    {
        std::lock_guard lock(mutex_);
        if (subscribed_.count(path) == 0) {
            return;
        }
        auto [begin, end] = characteristicObjects_.equal_range(path);
        for (auto it = begin; it != end; ++it) {
            std::shared_ptr<BluezCharacteristic> characteristic = it->second.weak.lock();
            if (!characteristic) {
                continue;
            }
            out.keep.push_back(characteristic);
            if (characteristic->device().closed()) {
                continue;
            }
            out.events.push_back(
                [characteristic, handlers = characteristic->valueHandlers.Snapshot(), value, this] {
                    // Nothing once the device is closed, since the notification or meanwhile.
                    characteristic->device().DeliverUnlessClosed([&] {
                        ValueArgs args(value);
                        InvokeAll(counters_, handlers,
                                  static_cast<GattCharacteristic&>(*characteristic), args);
                    });
                });
        }
    }
    Flush(out);
}

void Bus::BluezGone() {
    Outbox out;
    {
        std::lock_guard lock(mutex_);
        devices_.clear();
        adapters_.clear();
        subscribed_.clear();
        sessions_.clear();
        discoveries_.clear();
        StopWatchers({}, out);
        std::vector<std::string> paths;
        for (const auto& entry : deviceObjects_) {
            if (paths.empty() || paths.back() != entry.first) {
                paths.push_back(entry.first);
            }
        }
        for (const std::string& path : paths) {
            UpdateDeviceObjects(path, out);
        }
    }
    Flush(out);
}

void Bus::DeviceGone(const std::string& path, Outbox& out) {
    devices_.erase(path);
    auto under = [&](const std::string& characteristic) { return IsUnder(characteristic, path); };
    std::erase_if(subscribed_, under);
    std::erase_if(sessions_, under);
    UpdateDeviceObjects(path, out);
}

void Bus::UpdateDeviceObjects(const std::string& path, Outbox& out) {
    const auto record = devices_.find(path);
    const bool connected = record != devices_.end() && record->second.connected;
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
        if (record != devices_.end()) {
            device->SetName(record->second.name);
        }
        // One event per change of this object's status: a loss reported several ways (the
        // link, then the device's removal) is one Disconnected.
        if (device->connected.exchange(connected) == connected) {
            continue;
        }
        out.events.push_back([device, handlers = device->statusHandlers.Snapshot(), this] {
            // Closed since the change, or meanwhile: a closed object raises no more events.
            device->DeliverUnlessClosed(
                [&] { InvokeAll(counters_, handlers, static_cast<BluetoothLEDevice&>(*device)); });
        });
    }
}

void Bus::Advertise(const DeviceRecord& record, Outbox& out) {
    if (!record.address) {
        return;  // a malformed address is never guessed at
    }
    for (auto& [raw, entry] : watchers_) {
        if (entry.adapter != record.adapter) {
            continue;
        }
        std::shared_ptr<BluezWatcher> watcher = entry.watcher.lock();
        if (!watcher) {
            continue;
        }
        out.keep.push_back(watcher);
        out.events.push_back([watcher, handlers = watcher->received.Snapshot(),
                              name = platform::Utf8ToUtf16(record.name.value_or(std::string())),
                              address = *record.address, this] {
            ReceivedArgs args(name, address);
            InvokeAll(counters_, handlers, static_cast<AdvertisementWatcher&>(*watcher), args);
        });
    }
}

void Bus::StopWatchers(const std::string& adapter, Outbox& out) {
    for (auto it = watchers_.begin(); it != watchers_.end();) {
        if (!adapter.empty() && it->second.adapter != adapter) {
            ++it;
            continue;
        }
        if (std::shared_ptr<BluezWatcher> watcher = it->second.watcher.lock()) {
            out.keep.push_back(watcher);
            out.events.push_back([watcher, handlers = watcher->stopped.Snapshot(), this] {
                StoppedArgs args(1);
                InvokeAll(counters_, handlers, static_cast<AdvertisementWatcher&>(*watcher), args);
            });
        }
        it = watchers_.erase(it);
    }
    if (adapter.empty()) {
        discoveries_.clear();
    } else {
        discoveries_.erase(adapter);
    }
}

}  // namespace trovalin::ble::bluez
