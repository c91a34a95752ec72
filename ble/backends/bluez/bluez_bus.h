// One connection of the backend to bluetoothd, and what is built on it: the picture of adapters
// and devices that bluetoothd's signals keep up to date, discovery, the objects that events are
// raised on, and the delivery thread that raises them. The units own their state; the bus wires
// them together and hands the backend what it uses of them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ble/backends/bluez/bluez_backend.h"
#include "ble/backends/bluez/bluez_connection.h"
#include "ble/backends/bluez/bluez_decode.h"
#include "ble/backends/bluez/bluez_delivery.h"
#include "ble/backends/bluez/bluez_device_cache.h"
#include "ble/backends/bluez/bluez_discovery.h"
#include "ble/backends/bluez/bluez_interruption.h"
#include "ble/backends/bluez/bluez_object_registry.h"
#include "ble/backends/bluez/bluez_signals.h"

namespace trovalin::ble::bluez {

class BluezBus {
public:
    // Connects, subscribes to bluetoothd's signals, learns its objects and starts both threads.
    // Throws PlatformError when the bus cannot be reached.
    static std::shared_ptr<BluezBus> Open(const Options& options, HandlerCounters& counters,
                                          std::shared_ptr<BluezInterruption> interruption);
    BluezBus(const Options& options, HandlerCounters& counters,
             std::shared_ptr<BluezInterruption> interruption);
    ~BluezBus();
    BluezBus(const BluezBus&) = delete;
    BluezBus& operator=(const BluezBus&) = delete;

    // Ends both threads and drops undelivered events. Not from the bus's own threads.
    void Stop() noexcept;
    // False once the connection was lost or the bus stopped.
    bool Alive() const { return connection_.Alive(); }
    const Timeouts& timeouts() const { return connection_.timeouts(); }

    // ---- Calls to bluetoothd (BluezConnection) ----
    void Call(const std::string& path, const char* interface, const char* method,
              std::chrono::milliseconds timeout, MessageWriter write = {},
              MessageReader read = {}) {
        connection_.Call(path, interface, method, timeout, std::move(write), std::move(read));
    }
    void Send(const std::string& path, const char* interface, const char* method) noexcept {
        connection_.Send(path, interface, method);
    }
    void GiveUp(const std::string& path, const char* interface, const char* method,
                std::chrono::milliseconds timeout) noexcept {
        connection_.GiveUp(path, interface, method, timeout);
    }
    void Pause(std::chrono::milliseconds duration) { connection_.Pause(duration); }
    // bluetoothd's objects; throws PlatformError when it cannot tell. What is learnt is added to
    // the picture where the signals have not told it already.
    ManagedObjects GetManagedObjects();

    // ---- The picture (BluezDeviceCache) ----
    std::optional<DeviceRecord> Device(const std::string& path) const {
        return cache_.Device(path);
    }
    bool WaitForDevice(const std::string& path,
                       const std::function<bool(const DeviceRecord*)>& done,
                       std::chrono::milliseconds timeout) {
        return cache_.WaitForDevice(path, done, timeout);
    }

    // ---- Discovery (BluezDiscovery) ----
    void BeginDiscovery(const std::string& adapter) { discovery_.BeginDiscovery(adapter); }
    void EndDiscovery(const std::string& adapter, bool wait) noexcept {
        discovery_.EndDiscovery(adapter, wait);
    }
    void Watch(const std::shared_ptr<BluezWatcher>& watcher, const std::string& adapter) {
        discovery_.Watch(watcher, adapter);
    }
    void ReportKnown(const std::shared_ptr<BluezWatcher>& watcher, const ManagedObjects& objects) {
        discovery_.ReportKnown(watcher, objects);
    }
    bool Unwatch(BluezWatcher* watcher, std::string& adapter, bool raise) {
        return discovery_.Unwatch(watcher, adapter, raise);
    }
    bool Watching(const BluezWatcher* watcher) const { return discovery_.Watching(watcher); }

    // ---- Objects that raise events (BluezObjectRegistry) ----
    void AddDevice(const std::shared_ptr<BluezDevice>& device) { objects_.AddDevice(device); }
    bool RemoveDevice(BluezDevice* device) { return objects_.RemoveDevice(device); }
    bool OtherOpenDevice(const BluezDevice* device) const {
        return objects_.OtherOpenDevice(device);
    }
    void AddCharacteristic(const std::shared_ptr<BluezCharacteristic>& characteristic) {
        objects_.AddCharacteristic(characteristic);
    }
    void RemoveCharacteristic(BluezCharacteristic* characteristic) {
        objects_.RemoveCharacteristic(characteristic);
    }
    void SetSubscribed(const std::string& characteristic, bool subscribed) {
        objects_.SetSubscribed(characteristic, subscribed);
    }
    void SetSession(const std::string& characteristic, bool open) {
        objects_.SetSession(characteristic, open);
    }
    std::vector<std::string> SessionsUnder(const std::string& device) const {
        return objects_.SessionsUnder(device);
    }

    // ---- Delivery (BluezDelivery) ----
    bool Fence(std::chrono::milliseconds timeout) { return delivery_.Fence(timeout); }
    bool WaitUntilIdle(std::chrono::milliseconds timeout) {
        return delivery_.WaitUntilIdle(timeout);
    }
    bool OnDeliveryThread() const { return delivery_.OnDeliveryThread(); }

private:
    // In the order they are built on one another; the bus stops the threads before any goes.
    BluezConnection connection_;
    BluezDelivery delivery_;
    BluezDeviceCache cache_;
    BluezObjectRegistry objects_;
    BluezDiscovery discovery_;
    BluezSignals signals_;
};

}  // namespace trovalin::ble::bluez
