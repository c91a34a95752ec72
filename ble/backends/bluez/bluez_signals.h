// bluetoothd's signals, on the loop thread: decoded, then applied at once, under the bus's lock, to
// the picture, the registered objects and discovery; the events they raise are handed to delivery
// once the lock is given up.
#pragma once

#include <string>
#include <vector>

#include <systemd/sd-bus.h>

#include "ble/backends/bluez/bluez_connection.h"
#include "ble/backends/bluez/bluez_decode.h"
#include "ble/backends/bluez/bluez_delivery.h"
#include "ble/backends/bluez/bluez_device_cache.h"
#include "ble/backends/bluez/bluez_discovery.h"
#include "ble/backends/bluez/bluez_object_registry.h"

namespace trovalin::ble::bluez {

class BluezSignals {
public:
    BluezSignals(BluezConnection& connection, BluezDelivery& delivery, BluezDeviceCache& cache,
                 BluezObjectRegistry& objects, BluezDiscovery& discovery)
        : connection_(connection),
          delivery_(delivery),
          cache_(cache),
          objects_(objects),
          discovery_(discovery) {}

    // What the connection hands on.
    void OnObjectManagerSignal(sd_bus_message* message) noexcept;
    void OnPropertiesChanged(sd_bus_message* message) noexcept;
    void OnNameOwnerChanged(sd_bus_message* message) noexcept;
    // bluetoothd left the bus, or the connection ended.
    void BluezGone();

private:
    void InterfacesAdded(const std::string& path, const Interfaces& interfaces);
    void InterfacesRemoved(const std::string& path, const std::vector<std::string>& interfaces);
    void DevicePropertiesChanged(const std::string& path, const Properties& changed,
                                 const std::vector<std::string>& invalidated);
    // With the lock held.
    void DeviceGone(const std::string& path, Outbox& out);

    BluezConnection& connection_;
    BluezDelivery& delivery_;
    BluezDeviceCache& cache_;
    BluezObjectRegistry& objects_;
    BluezDiscovery& discovery_;
};

}  // namespace trovalin::ble::bluez
