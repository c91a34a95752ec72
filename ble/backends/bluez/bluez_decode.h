// What bluetoothd's messages say, as the backend reads them: the names of its interfaces, the
// values of its properties, the device records made from them, and sd-bus's message reader around
// them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <systemd/sd-bus.h>

namespace trovalin::ble::bluez {

inline constexpr char kBluezService[] = "org.bluez";
inline constexpr char kAdapterInterface[] = "org.bluez.Adapter1";
inline constexpr char kDeviceInterface[] = "org.bluez.Device1";
inline constexpr char kServiceInterface[] = "org.bluez.GattService1";
inline constexpr char kCharacteristicInterface[] = "org.bluez.GattCharacteristic1";

// A D-Bus object path, kept apart from strings as D-Bus keeps its types apart.
struct ObjectPath {
    std::string value;
    bool operator==(const ObjectPath&) const = default;
};

// A property's value, as far as the backend reads properties: booleans, strings, object paths and
// byte arrays; any other type is decoded as nothing (std::monostate).
using Value = std::variant<std::monostate, bool, std::string, ObjectPath, std::vector<uint8_t>>;
using Properties = std::map<std::string, Value>;
using Interfaces = std::map<std::string, Properties>;
// GetManagedObjects' answer, by object path.
using ManagedObjects = std::map<std::string, Interfaces>;

// A property of the expected type, or nothing (absent or of another type).
template <typename T>
std::optional<T> PropertyOf(const Properties& properties, const std::string& name) {
    auto it = properties.find(name);
    if (it == properties.end() || !std::holds_alternative<T>(it->second)) {
        return std::nullopt;
    }
    return std::get<T>(it->second);
}

// An interface's properties in a GetManagedObjects entry, or null.
const Properties* InterfaceOf(const Interfaces& interfaces, const char* name);

// The first powered adapter, by object path; empty when there is none.
std::string PoweredAdapter(const ManagedObjects& objects);

// Whether `path` lies below `parent` (a characteristic below its device, a device below its
// adapter).
bool IsUnder(const std::string& path, const std::string& parent);

// What bluetoothd has told about one of its Device1 objects.
struct DeviceRecord {
    std::string adapter;
    std::optional<uint64_t> address;  // nothing when absent or malformed
    std::optional<std::string> name;  // Name only, never Alias
    bool connected = false;
    bool servicesResolved = false;
    // Counts the ends of the device's links (disconnections, removal, bluetoothd leaving).
    uint64_t losses = 0;
};

// A device's record from its Device1 properties (no losses yet).
DeviceRecord RecordOf(const std::string& path, const Properties& properties);

// ---- Reading messages; each throws on failure ----

void Check(int result, const char* what);
std::string ReadText(sd_bus_message* message, char type = SD_BUS_TYPE_STRING);
std::vector<std::string> ReadTexts(sd_bus_message* message);
// a{sv}
Properties ReadProperties(sd_bus_message* message);
// a{sa{sv}}
Interfaces ReadInterfaces(sd_bus_message* message);
// a{oa{sa{sv}}}
ManagedObjects ReadManagedObjects(sd_bus_message* message);

}  // namespace trovalin::ble::bluez
