/*
 * Decodes bluetoothd's signals and applies them to the cache, the registered objects and
 * discovery. Each message is decoded before the lock is taken, so one that fails to decode changes
 * nothing. Under the lock the cache is updated first, because the object registry reads its
 * records from there. Events collect in an Outbox that is flushed after the lock is released. The
 * three message handlers are noexcept and swallow exceptions, so none reaches the code that calls
 * them.
 */
#include "ble/backends/bluez/bluez_signals.h"

#include <algorithm>
#include <iterator>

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

bool Contains(const std::vector<std::string>& names, const char* name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

void BluezSignals::OnObjectManagerSignal(sd_bus_message* message) noexcept {
    try {
        const char* const name = sd_bus_message_get_member(message);
        // The member can be null, and a std::string must not be built from a null pointer.
        const std::string member = name != nullptr ? name : "";
        if (member == "InterfacesAdded") {
            // Each read moves on through the message, so the arguments have to be read in the
            // order they were sent: the path, then the interfaces.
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

void BluezSignals::OnPropertiesChanged(sd_bus_message* message) noexcept {
    try {
        // PropertiesChanged carries the interface, the changed properties and the invalidated
        // names in this order, and the reads must follow it. The object's path is not an argument
        // but comes from the message header.
        const std::string interface = ReadText(message);
        const Properties changed = ReadProperties(message);
        const std::vector<std::string> invalidated = ReadTexts(message);
        const char* const object = sd_bus_message_get_path(message);
        const std::string path = object != nullptr ? object : "";
        if (interface == kDeviceInterface) {
            DevicePropertiesChanged(path, changed, invalidated);
        } else if (interface == kCharacteristicInterface) {
            // A change that does not include Value is ignored. ValueChanged takes the lock and
            // flushes its events itself, so no Outbox is needed here.
            if (auto value = PropertyOf<std::vector<uint8_t>>(changed, "Value")) {
                objects_.ValueChanged(path, *value);
            }
        } else if (interface == kAdapterInterface) {
            const auto powered = PropertyOf<bool>(changed, "Powered");
            // Powered is absent when some other adapter property changed; that must not be taken
            // for a loss of power.
            if (!powered) {
                return;
            }
            Outbox out;
            {
                const auto lock = connection_.Lock();
                cache_.SetAdapter(path, *powered);
                if (!*powered) {
                    // Discovery ends with the power.
                    discovery_.StopWatchers(path, out);
                }
            }
            delivery_.Flush(out);
        }
    } catch (...) {
    }
}

void BluezSignals::OnNameOwnerChanged(sd_bus_message* message) noexcept {
    try {
        const std::string name = ReadText(message);
        const std::string oldOwner = ReadText(message);
        // An empty old owner means the name was free before, so there is no earlier state to drop.
        // From ":1.5" to nobody, or straight to ":1.9", everything known came from the old owner
        // and is cleared.
        if (name == kBluezService && !oldOwner.empty()) {
            BluezGone();
        }
    } catch (...) {
    }
}

void BluezSignals::InterfacesAdded(const std::string& path, const Interfaces& interfaces) {
    Outbox out;
    {
        const auto lock = connection_.Lock();
        if (const Properties* adapter = InterfaceOf(interfaces, kAdapterInterface)) {
            // An adapter announced without Powered counts as switched off.
            cache_.SetAdapter(path, PropertyOf<bool>(*adapter, "Powered").value_or(false));
        }
        if (const Properties* properties = InterfaceOf(interfaces, kDeviceInterface)) {
            // Stored before the next call, which looks the record up by path. `stored` is used
            // only while the lock is held.
            const DeviceRecord& stored = cache_.PutDevice(path, *properties);
            objects_.UpdateDeviceObjects(path, out);
            discovery_.Advertise(stored, out);
        }
    }
    delivery_.Flush(out);
}

void BluezSignals::InterfacesRemoved(const std::string& path,
                                     const std::vector<std::string>& interfaces) {
    Outbox out;
    {
        const auto lock = connection_.Lock();
        // Separate checks rather than else-if, since one signal can list several interfaces of the
        // same path.
        if (Contains(interfaces, kCharacteristicInterface)) {
            objects_.CharacteristicGone(path);
        }
        if (Contains(interfaces, kDeviceInterface)) {
            DeviceGone(path, out);
        }
        if (Contains(interfaces, kAdapterInterface)) {
            cache_.RemoveAdapter(path);
            // Each device on the adapter gets the same treatment as if its own removal had been
            // signalled, so its objects turn disconnected and its subscriptions and sessions end.
            for (const std::string& device : cache_.DevicesOn(path)) {
                DeviceGone(device, out);
            }
            discovery_.StopWatchers(path, out);
        }
    }
    delivery_.Flush(out);
}

void BluezSignals::DevicePropertiesChanged(const std::string& path, const Properties& changed,
                                           const std::vector<std::string>& invalidated) {
    Outbox out;
    {
        const auto lock = connection_.Lock();
        bool linkLost = false;
        const DeviceRecord* record = cache_.ChangeDevice(path, changed, invalidated, linkLost);
        if (record == nullptr) {
            // Not announced to this connection: its InterfacesAdded or the next answer tells all.
            return;
        }
        if (linkLost) {
            // Subscriptions end before the status event is flushed, so they are already gone when
            // a handler learns of the disconnection.
            objects_.LinkLost(path);
        }
        objects_.UpdateDeviceObjects(path, out);
        // Only changed properties count as hearing the device, not invalidated ones: a new RSSI
        // leads to Advertise, a change of Connected alone does not.
        const bool heard = std::any_of(changed.begin(), changed.end(),
                                       [](const auto& entry) { return IsAdvertised(entry.first); });
        if (heard) {
            discovery_.Advertise(*record, out);
        }
    }
    delivery_.Flush(out);
}

void BluezSignals::BluezGone() {
    Outbox out;
    {
        const auto lock = connection_.Lock();
        // Must come before objects_.BluezGone, which sets each device object to what the cache
        // says; with the cache empty, that is disconnected.
        cache_.Clear();
        discovery_.BluezGone(out);
        objects_.BluezGone(out);
    }
    delivery_.Flush(out);
}

void BluezSignals::DeviceGone(const std::string& path, Outbox& out) {
    // The record goes first, so that the registry finds none and reports the device as
    // disconnected.
    cache_.RemoveDevice(path);
    objects_.DeviceGone(path, out);
}

}  // namespace trovalin::ble::bluez
