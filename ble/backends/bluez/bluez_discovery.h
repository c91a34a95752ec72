// Discovery on the adapters, shared by the watchers started on one bus, and what the watchers are
// told: the devices heard, and the end of discovery.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "ble/backends/bluez/bluez_connection.h"
#include "ble/backends/bluez/bluez_decode.h"
#include "ble/backends/bluez/bluez_delivery.h"
#include "ble/backends/bluez/bluez_device_cache.h"

namespace trovalin::ble::bluez {

class BluezWatcher;

// Its state is guarded by the bus's lock (BluezConnection::Lock).
class BluezDiscovery {
public:
    BluezDiscovery(BluezConnection& connection, BluezDelivery& delivery,
                   const BluezDeviceCache& cache)
        : connection_(connection), delivery_(delivery), cache_(cache) {}

    // Starts discovery on the adapter unless a watcher already has; throws PlatformError.
    void BeginDiscovery(const std::string& adapter);
    // Stops discovery once no watcher needs it; `wait`: for bluetoothd's answer.
    void EndDiscovery(const std::string& adapter, bool wait) noexcept;
    // Registers a started watcher: what the adapter hears from now on is reported to it.
    void Watch(const std::shared_ptr<BluezWatcher>& watcher, const std::string& adapter);
    // Reports the connected devices of `objects` on the watcher's adapter to it, as heard now.
    void ReportKnown(const std::shared_ptr<BluezWatcher>& watcher, const ManagedObjects& objects);
    // Unregisters a watcher, raising its Stopped (error 0) when `raise`. False when it was not
    // registered (never started, or stopped by bluetoothd).
    bool Unwatch(BluezWatcher* watcher, std::string& adapter, bool raise);
    bool Watching(const BluezWatcher* watcher) const;

    // ---- With the lock held ----
    // The device was heard: reported to the watchers of its adapter.
    void Advertise(const DeviceRecord& record, Outbox& out);
    // Every started watcher of the adapter (all of them for an empty one) stops, with error 1.
    void StopWatchers(const std::string& adapter, Outbox& out);
    // bluetoothd is gone, and every discovery with it.
    void BluezGone(Outbox& out);

private:
    struct WatchEntry {
        std::weak_ptr<BluezWatcher> watcher;
        std::string adapter;
    };

    BluezConnection& connection_;
    BluezDelivery& delivery_;
    const BluezDeviceCache& cache_;
    std::map<std::string, int> discoveries_;  // adapter: started watchers
    std::map<BluezWatcher*, WatchEntry> watchers_;
};

}  // namespace trovalin::ble::bluez
