// The Bluetooth LE operations the BLE link uses, in the shape of the Windows Runtime classes
// (Windows.Devices.Bluetooth, .Advertisement, .GenericAttributeProfile) it was designed against.
// The build picks one backend that implements them: the simulated radio (sim/radio), BlueZ on
// Linux or the Windows Runtime on Windows. The session is written against this header only.
//
// What every backend guarantees, and what the session may rely on (the simulated radio's header
// describes the reference behaviour in full):
// - Any operation may throw PlatformError instead of returning, like a failed HRESULT. Statuses
//   (GattCommunicationStatus, a null device) are results, not errors.
// - FromBluetoothAddress, GetGattServices, GetCharacteristics and
//   WriteClientCharacteristicConfigurationDescriptor wait, blocking the caller without a time-out,
//   for an operation that the platform completes on one of its own threads, or until Interrupt.
// - Events are delivered on the backend's own threads, never on the caller's, possibly several at
//   once. A handler must not throw; a backend swallows what escapes and the event is lost.
// - Add<Event> returns a token; Remove<Event> with that token revokes the handler. Revoking does
//   not wait for deliveries: one that the platform had already begun or queued may still call the
//   handler after Remove returns. A handler therefore owns (shares) everything it touches.
// - Objects are reference counted (shared_ptr); releasing one means dropping the last reference.
//   The platform may keep an object alive for as long as it likes, for example during a delivery.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/guid.h"

namespace trovalin::ble {

using Guid = platform::Guid;

// A 48-bit Bluetooth address as people and tools write it: six upper-case hexadecimal pairs,
// most significant first, joined by colons ("11:22:33:44:55:66").
inline std::string AddressText(uint64_t address) {
    constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (int shift = 40; shift >= 0; shift -= 8) {
        const auto octet = static_cast<unsigned>((address >> shift) & 0xFF);
        if (shift != 40) {
            text += ':';
        }
        text += kDigits[octet >> 4];
        text += kDigits[octet & 0xF];
    }
    return text;
}

// A failed platform call. `code` is the platform's error code (an HRESULT on Windows).
class PlatformError : public std::runtime_error {
public:
    explicit PlatformError(int32_t code, const char* what = "Bluetooth LE platform error")
        : std::runtime_error(what), code_(code) {}
    int32_t code() const noexcept { return code_; }

private:
    int32_t code_;
};

// Common codes (HRESULT values).
inline constexpr int32_t kErrorFail = static_cast<int32_t>(0x80004005);     // E_FAIL
inline constexpr int32_t kErrorClosed = static_cast<int32_t>(0x80000013);   // RO_E_CLOSED
inline constexpr int32_t kErrorAborted = static_cast<int32_t>(0x80004004);  // E_ABORT

struct EventToken {
    int64_t value = 0;
};

enum class BluetoothLEScanningMode : int32_t { Passive = 0, Active = 1 };
enum class BluetoothConnectionStatus : int32_t { Disconnected = 0, Connected = 1 };
enum class GattCommunicationStatus : int32_t {
    Success = 0,
    Unreachable = 1,
    ProtocolError = 2,
    AccessDenied = 3,
};
enum class GattClientCharacteristicConfigurationDescriptorValue : int32_t {
    None = 0,
    Notify = 1,
    Indicate = 2,
};

class AdvertisementWatcher;
class BluetoothLEDevice;
class GattDeviceService;
class GattCharacteristic;

// BluetoothLEAdvertisementReceivedEventArgs, with its Advertisement's LocalName.
class AdvertisementReceivedEventArgs {
public:
    virtual ~AdvertisementReceivedEventArgs() = default;
    // The advertised local name; empty when the advertisement carries none.
    virtual std::u16string LocalName() const = 0;
    // The 48-bit address as an unsigned 64-bit number.
    virtual uint64_t BluetoothAddress() const = 0;
};

// BluetoothLEAdvertisementWatcherStoppedEventArgs.
class WatcherStoppedEventArgs {
public:
    virtual ~WatcherStoppedEventArgs() = default;
    // The platform's BluetoothError: 0 (Success) for a stop that Stop asked for.
    virtual int32_t Error() const = 0;
};

// GattValueChangedEventArgs: the CharacteristicValue buffer read out whole.
class GattValueChangedEventArgs {
public:
    virtual ~GattValueChangedEventArgs() = default;
    // Exactly the notified bytes, possibly none.
    virtual std::vector<uint8_t> CharacteristicValue() const = 0;
};

using ReceivedHandler =
    std::function<void(AdvertisementWatcher& sender, const AdvertisementReceivedEventArgs& args)>;
using StoppedHandler =
    std::function<void(AdvertisementWatcher& sender, const WatcherStoppedEventArgs& args)>;
using ConnectionStatusChangedHandler = std::function<void(BluetoothLEDevice& sender)>;
using ValueChangedHandler =
    std::function<void(GattCharacteristic& sender, const GattValueChangedEventArgs& args)>;

// BluetoothLEAdvertisementWatcher. Created stopped.
class AdvertisementWatcher {
public:
    virtual ~AdvertisementWatcher() = default;
    virtual void SetScanningMode(BluetoothLEScanningMode mode) = 0;
    virtual EventToken AddReceived(ReceivedHandler handler) = 0;
    virtual void RemoveReceived(EventToken token) = 0;
    virtual EventToken AddStopped(StoppedHandler handler) = 0;
    virtual void RemoveStopped(EventToken token) = 0;
    // Starts scanning; a started watcher stays started. A stopped watcher can be started again.
    virtual void Start() = 0;
    // Ends scanning; a started watcher raises Stopped once.
    virtual void Stop() = 0;
};

struct GattDeviceServicesResult {
    GattCommunicationStatus status = GattCommunicationStatus::Success;
    std::vector<std::shared_ptr<GattDeviceService>> services;
};

struct GattCharacteristicsResult {
    GattCommunicationStatus status = GattCommunicationStatus::Success;
    std::vector<std::shared_ptr<GattCharacteristic>> characteristics;
};

// BluetoothLEDevice, as FromBluetoothAddress gives it.
class BluetoothLEDevice {
public:
    virtual ~BluetoothLEDevice() = default;
    virtual EventToken AddConnectionStatusChanged(ConnectionStatusChangedHandler handler) = 0;
    virtual void RemoveConnectionStatusChanged(EventToken token) = 0;
    virtual BluetoothConnectionStatus ConnectionStatus() const = 0;
    // The device's name; possibly empty.
    virtual std::u16string Name() const = 0;
    // GetGattServicesAsync without a cache mode, awaited. Connects the device when needed.
    virtual GattDeviceServicesResult GetGattServices() = 0;
    // Gives the device up: it raises no more events and its operations throw afterwards.
    virtual void Close() = 0;
};

class GattDeviceService {
public:
    virtual ~GattDeviceService() = default;
    virtual Guid Uuid() const = 0;
    // GetCharacteristicsAsync without a cache mode, awaited.
    virtual GattCharacteristicsResult GetCharacteristics() = 0;
};

class GattCharacteristic {
public:
    virtual ~GattCharacteristic() = default;
    virtual Guid Uuid() const = 0;
    virtual EventToken AddValueChanged(ValueChangedHandler handler) = 0;
    virtual void RemoveValueChanged(EventToken token) = 0;
    // WriteClientCharacteristicConfigurationDescriptorAsync, awaited.
    virtual GattCommunicationStatus WriteClientCharacteristicConfigurationDescriptor(
        GattClientCharacteristicConfigurationDescriptorValue value) = 0;
};

// BluetoothAdapter.GetDefaultAsync and its Radio's state (Windows.Devices.Radios.RadioState), as
// one answer: whether the platform's Bluetooth service answers, and its default adapter's state.
enum class AdapterAvailability : int32_t {
    // The platform's Bluetooth service cannot be reached (bluetoothd not on the system bus; the
    // Windows Runtime's Bluetooth classes missing).
    ServiceUnavailable = 0,
    // The service answers but has no adapter.
    NoAdapter = 1,
    // The adapter is switched off.
    Off = 2,
    // The adapter is blocked (rfkill, airplane mode; RadioState.Disabled).
    Blocked = 3,
    On = 4,
};

struct AdapterState {
    AdapterAvailability availability = AdapterAvailability::ServiceUnavailable;
    // The adapter's name ("hci0" with BlueZ) and address, when there is one.
    std::u16string name;
    uint64_t address = 0;
};

// The backend's entry points: the apartment, the watcher's constructor and the device statics.
class BluetoothLE {
public:
    // The default adapter and its state, awaited. Never throws: a failure to ask is reported as
    // ServiceUnavailable. Not used by the driver's session; the check program asks it.
    virtual AdapterState DefaultAdapter() = 0;
    // CoInitializeEx(COINIT_MULTITHREADED) for the calling thread; throws when it fails.
    virtual void EnterApartment() = 0;
    virtual std::shared_ptr<AdvertisementWatcher> CreateAdvertisementWatcher() = 0;
    // BluetoothLEDevice.FromBluetoothAddressAsync, awaited: the device, or null when the platform
    // has none for the address.
    virtual std::shared_ptr<BluetoothLEDevice> FromBluetoothAddress(uint64_t address) = 0;
    // Ends every blocking wait in progress on this backend and makes later ones end at once: the
    // blocked call throws PlatformError(kErrorAborted). Deactivate calls it after setting
    // bleRunning false, so the BLE thread can be joined however long the platform takes.
    // Thread-safe; stays in effect until Resume.
    virtual void Interrupt() = 0;
    // Lets waits block again. The BLE thread calls it when it starts, before it first looks at
    // bleRunning.
    virtual void Resume() = 0;

protected:
    ~BluetoothLE() = default;
};

// The backend this build was made with.
BluetoothLE& SystemBluetoothLE();

}  // namespace trovalin::ble
