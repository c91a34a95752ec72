// The objects the backend hands out, and the state they share.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ble/backends/bluez/bluez_backend.h"
#include "ble/backends/bluez/bluez_bus.h"

namespace trovalin::ble::bluez {

// Anything handed out that can hold handlers, for counting them.
class ObjectBase {
public:
    virtual ~ObjectBase() = default;
    virtual int Registrations() const = 0;
};

class BluezBluetoothLE::Core {
public:
    explicit Core(Options options) : options(std::move(options)) {}

    // The open bus, opened (again) when there is none or it was lost. Throws PlatformError.
    std::shared_ptr<BluezBus> CurrentBus();
    void Shutdown() noexcept;
    void Track(const std::shared_ptr<ObjectBase>& object);
    int LiveRegistrations() const;

    const Options options;
    HandlerCounters counters;
    const std::shared_ptr<BluezInterruption> interruption = std::make_shared<BluezInterruption>();

private:
    mutable std::mutex mutex_;
    std::shared_ptr<BluezBus> current_;
    // Buses that were lost: stopped at shutdown, as one of their own threads may still hold them.
    std::vector<std::shared_ptr<BluezBus>> retired_;
    std::vector<std::weak_ptr<ObjectBase>> objects_;
    bool shutDown_ = false;
};

class ReceivedArgs final : public AdvertisementReceivedEventArgs {
public:
    ReceivedArgs(std::u16string name, uint64_t address)
        : name_(std::move(name)), address_(address) {}
    std::u16string LocalName() const override { return name_; }
    uint64_t BluetoothAddress() const override { return address_; }

private:
    std::u16string name_;
    uint64_t address_;
};

class StoppedArgs final : public WatcherStoppedEventArgs {
public:
    explicit StoppedArgs(int32_t error) : error_(error) {}
    int32_t Error() const override { return error_; }

private:
    int32_t error_;
};

class ValueArgs final : public GattValueChangedEventArgs {
public:
    explicit ValueArgs(std::vector<uint8_t> value) : value_(std::move(value)) {}
    std::vector<uint8_t> CharacteristicValue() const override { return value_; }

private:
    std::vector<uint8_t> value_;
};

class BluezWatcher final : public AdvertisementWatcher,
                           public ObjectBase,
                           public std::enable_shared_from_this<BluezWatcher> {
public:
    explicit BluezWatcher(std::shared_ptr<BluezBluetoothLE::Core> core) : core_(std::move(core)) {}
    ~BluezWatcher() override;

    void SetScanningMode(BluetoothLEScanningMode mode) override;
    EventToken AddReceived(ReceivedHandler handler) override;
    void RemoveReceived(EventToken token) override;
    EventToken AddStopped(StoppedHandler handler) override;
    void RemoveStopped(EventToken token) override;
    void Start() override;
    void Stop() override;
    int Registrations() const override;

    HandlerList<ReceivedHandler> received;
    HandlerList<StoppedHandler> stopped;

private:
    const std::shared_ptr<BluezBluetoothLE::Core> core_;
    std::mutex operationMutex_;
    std::shared_ptr<BluezBus> bus_;  // the bus it was last started on
};

class BluezDevice final : public BluetoothLEDevice,
                          public ObjectBase,
                          public std::enable_shared_from_this<BluezDevice> {
public:
    BluezDevice(std::shared_ptr<BluezBluetoothLE::Core> core, std::shared_ptr<BluezBus> bus,
                std::string path, std::optional<std::string> name)
        : core_(std::move(core)),
          bus_(std::move(bus)),
          path_(std::move(path)),
          name_(std::move(name)) {}
    ~BluezDevice() override;

    EventToken AddConnectionStatusChanged(ConnectionStatusChangedHandler handler) override;
    void RemoveConnectionStatusChanged(EventToken token) override;
    BluetoothConnectionStatus ConnectionStatus() const override;
    std::u16string Name() const override;
    GattDeviceServicesResult GetGattServices() override;
    void Close() override;
    int Registrations() const override;

    const std::string& path() const { return path_; }
    BluezBus& bus() const { return *bus_; }
    BluezBluetoothLE::Core& core() const { return *core_; }
    bool closed() const { return closed_.load(); }
    void ThrowIfClosed() const;
    // Connects and waits for the services to be resolved, unless they are already.
    GattCommunicationStatus EnsureLink();
    void SetName(std::optional<std::string> name);
    // Calls `deliver` (handlers of this object or of its characteristics) unless the object is
    // closed, on the delivery thread. Close waits until it returns.
    template <typename Deliver>
    void DeliverUnlessClosed(Deliver deliver) const {
        std::lock_guard lock(deliveryMutex_);
        if (!closed_.load()) {
            deliver();
        }
    }

    // Written by the bus's loop thread, with the bus's lock held.
    std::atomic<bool> connected{false};
    HandlerList<ConnectionStatusChangedHandler> statusHandlers;

private:
    // Gives up a connection that Connect or the service resolution did not complete in time.
    void CancelConnection() noexcept;

    const std::shared_ptr<BluezBluetoothLE::Core> core_;
    const std::shared_ptr<BluezBus> bus_;
    const std::string path_;
    mutable std::mutex nameMutex_;
    std::optional<std::string> name_;
    std::atomic<bool> closed_{false};
    // Held while handlers of this object run: once Close has returned none runs, and none finds
    // its sender closed under it.
    mutable std::mutex deliveryMutex_;
};

class BluezService final : public GattDeviceService {
public:
    BluezService(std::shared_ptr<BluezDevice> device, std::string path, Guid uuid)
        : device_(std::move(device)), path_(std::move(path)), uuid_(uuid) {}
    Guid Uuid() const override;
    GattCharacteristicsResult GetCharacteristics() override;

private:
    const std::shared_ptr<BluezDevice> device_;
    const std::string path_;
    const Guid uuid_;
};

class BluezCharacteristic final : public GattCharacteristic,
                                  public ObjectBase,
                                  public std::enable_shared_from_this<BluezCharacteristic> {
public:
    BluezCharacteristic(std::shared_ptr<BluezDevice> device, std::string path, Guid uuid)
        : device_(std::move(device)), path_(std::move(path)), uuid_(uuid) {}
    ~BluezCharacteristic() override;

    Guid Uuid() const override;
    EventToken AddValueChanged(ValueChangedHandler handler) override;
    void RemoveValueChanged(EventToken token) override;
    GattCommunicationStatus WriteClientCharacteristicConfigurationDescriptor(
        GattClientCharacteristicConfigurationDescriptorValue value) override;
    int Registrations() const override;

    const std::string& path() const { return path_; }
    const BluezDevice& device() const { return *device_; }

    HandlerList<ValueChangedHandler> valueHandlers;

private:
    const std::shared_ptr<BluezDevice> device_;
    const std::string path_;
    const Guid uuid_;
};

}  // namespace trovalin::ble::bluez
