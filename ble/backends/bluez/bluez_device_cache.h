// The picture of bluetoothd's adapters and devices, as its answers and signals have told it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ble/backends/bluez/bluez_connection.h"
#include "ble/backends/bluez/bluez_decode.h"

namespace trovalin::ble::bluez {

// Its state is guarded by the bus's lock (BluezConnection::Lock): the methods marked "with the
// lock held" are for the units that change it together with their own, as a signal does.
class BluezDeviceCache {
public:
    explicit BluezDeviceCache(BluezConnection& connection) : connection_(connection) {}

    std::optional<DeviceRecord> Device(const std::string& path) const;
    // Waits until `done` holds for the device's record (null: the device is gone), the connection
    // dies or the time-out passes. Returns `done`'s last answer; throws
    // PlatformError(kErrorAborted) when interrupted, whatever `done` says then.
    bool WaitForDevice(const std::string& path,
                       const std::function<bool(const DeviceRecord*)>& done,
                       std::chrono::milliseconds timeout);
    // Adds what GetManagedObjects answered where the signals have not told it already.
    void Seed(const ManagedObjects& objects);

    // ---- With the lock held ----
    // The device's record, or null.
    const DeviceRecord* Find(const std::string& path) const;
    void SetAdapter(const std::string& path, bool powered);
    void RemoveAdapter(const std::string& path);
    // The devices on the adapter, by path.
    std::vector<std::string> DevicesOn(const std::string& adapter) const;
    // Records an announced device; its losses so far are kept.
    const DeviceRecord& PutDevice(const std::string& path, const Properties& properties);
    // Applies a change of a device's properties; null when the device is not known. `linkLost`
    // tells whether the change ended its link.
    const DeviceRecord* ChangeDevice(const std::string& path, const Properties& changed,
                                     const std::vector<std::string>& invalidated, bool& linkLost);
    void RemoveDevice(const std::string& path);
    void Clear();

private:
    BluezConnection& connection_;
    std::map<std::string, bool> adapters_;  // path: powered
    std::map<std::string, DeviceRecord> devices_;
};

}  // namespace trovalin::ble::bluez
