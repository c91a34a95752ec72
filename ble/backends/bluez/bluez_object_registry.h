// The objects handed out that raise events from bluetoothd's signals (devices, characteristics),
// by object path, and our notification sessions with bluetoothd.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ble/backends/bluez/bluez_connection.h"
#include "ble/backends/bluez/bluez_delivery.h"
#include "ble/backends/bluez/bluez_device_cache.h"

namespace trovalin::ble::bluez {

class BluezDevice;
class BluezCharacteristic;

// Its state is guarded by the bus's lock (BluezConnection::Lock); a device object's connection
// status follows the picture's record of the device.
class BluezObjectRegistry {
public:
    BluezObjectRegistry(BluezConnection& connection, BluezDelivery& delivery,
                        const BluezDeviceCache& cache)
        : connection_(connection), delivery_(delivery), cache_(cache) {}

    // Registers a device object; its connection status starts from the picture.
    void AddDevice(const std::shared_ptr<BluezDevice>& device);
    // Unregisters it. True when no other open object of the same device remains.
    bool RemoveDevice(BluezDevice* device);
    bool OtherOpenDevice(const BluezDevice* device) const;
    void AddCharacteristic(const std::shared_ptr<BluezCharacteristic>& characteristic);
    void RemoveCharacteristic(BluezCharacteristic* characteristic);
    // Subscribed characteristics: their Value changes are delivered, until the link ends.
    void SetSubscribed(const std::string& characteristic, bool subscribed);
    // Our notification sessions in bluetoothd: from StartNotify to StopNotify, across links.
    void SetSession(const std::string& characteristic, bool open);
    std::vector<std::string> SessionsUnder(const std::string& device) const;
    // A characteristic's new Value: delivered to its objects while it is subscribed.
    void ValueChanged(const std::string& path, const std::vector<uint8_t>& value);

    // ---- With the lock held ----
    // Brings the device's objects up to the picture's record (name, connection status).
    void UpdateDeviceObjects(const std::string& path, Outbox& out);
    // The device's link ended: the subscriptions under it end with it.
    void LinkLost(const std::string& device);
    // The device is gone from the picture: the subscriptions and sessions under it end with it.
    void DeviceGone(const std::string& path, Outbox& out);
    void CharacteristicGone(const std::string& path);
    // bluetoothd is gone: every subscription and session ends, every device object follows.
    void BluezGone(Outbox& out);

private:
    template <typename T>
    struct Entry {
        T* raw;
        std::weak_ptr<T> weak;
    };

    BluezConnection& connection_;
    BluezDelivery& delivery_;
    const BluezDeviceCache& cache_;
    std::multimap<std::string, Entry<BluezDevice>> deviceObjects_;
    std::multimap<std::string, Entry<BluezCharacteristic>> characteristicObjects_;
    std::set<std::string> subscribed_;
    std::set<std::string> sessions_;
};

}  // namespace trovalin::ble::bluez
