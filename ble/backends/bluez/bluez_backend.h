// The BLE interface (ble_api.h) over BlueZ, the Linux Bluetooth stack, through bluetoothd's D-Bus
// API, behaving as the simulated radio (sim/radio/sim_radio.h) does wherever the platforms allow.
//
// D-Bus library. sd-bus, libsystemd's (C API, <systemd/sd-bus.h>): the installed driver then needs
// libsystemd.so.0, present on every systemd distribution with the same ABI for a decade, rather
// than a C++ binding whose major versions are incompatible (sdbus-c++ 1.x and 2.x) and which
// distributions ship one at a time.
//
// Threads. The backend has a bus connection of its own, with two threads: the connection's event
// loop, whose callbacks only decode bluetoothd's signals, keep the backend's picture of adapters
// and devices up to date and hand events over; and a delivery thread that calls the handlers, one
// event at a time in the order bluetoothd reported them. An sd-bus connection is not thread-safe:
// the loop thread alone uses it, and sends the calls other threads hand it. A call to bluetoothd
// is awaited on the caller's thread, each with its own time-out (Timeouts). A blocking operation
// returns only after the events it caused have been delivered, so a handler has seen "Connected"
// before GetGattServices returns. The connection is opened by EnterApartment (or the first
// operation that needs it) and opened again after it was lost.
//
// Mapping:
// - Watcher. Start picks the default adapter (the first powered one), sets the discovery filter
//   (Transport "le", DuplicateData true) and starts discovery. While started, each appearing
//   Device1 and each change of a Device1's advertised properties (RSSI, TxPower, Name, UUIDs,
//   ManufacturerData, ServiceData, AdvertisingData, AdvertisingFlags, Appearance) is one Received
//   event, with Device1's Name (never the Alias) and its Address; devices bluetoothd knew before
//   the scan are reported the same way when it hears them again, and those already connected
//   (which no longer advertise) right away. A device whose address is not in
//   BlueZ's "AA:BB:CC:DD:EE:FF" form is never reported. Stop stops discovery and raises Stopped
//   (error 0); the adapter being powered off or removed, or bluetoothd leaving the bus, stops
//   started watchers with error 1.
// - Devices. FromBluetoothAddress gives the default adapter's Device1 with that address, or null.
//   ConnectionStatusChanged follows Device1's Connected; the device or its adapter being removed
//   and bluetoothd leaving the bus count as a disconnection. Each object raises one event per
//   change, so one loss is one Disconnected. Name is Device1's Name, empty when it has none.
//   Close stops our notification sessions and disconnects, unless another open object of the same
//   device remains; releasing the last open object without Close disconnects too. Close first
//   waits for a handler of the object (or of its characteristics) that is running, unless called
//   from it: once Close has returned, no handler of the object runs.
// - GATT. GetGattServices, GetCharacteristics and the descriptor write connect first when needed
//   (Connect, then ServicesResolved, each within its time-out; a connection that does not complete
//   is cancelled with Disconnect). Services and characteristics are found by their parent object
//   and UUID, never by object path. The descriptor write is StartNotify (StopNotify for None);
//   StartNotify answering InProgress counts as success. Every change of a subscribed
//   characteristic's Value is one ValueChanged, identical values included, until the link ends.
// - Interrupt. Every wait ends at once with PlatformError(kErrorAborted), as does every later one
//   until Resume; the call stays with bluetoothd, unawaited. A connection being made is cancelled
//   (Disconnect, sent without waiting), and giving things up (Close, Stop) only sends its calls.
// - Errors. Outcomes that concern the device or the link become statuses: Unreachable (no link,
//   time-outs, the device gone), AccessDenied (not authorised), ProtocolError (the device refused).
//   Anything else, bluetoothd being absent included, is thrown as PlatformError(kErrorFail); any
//   operation of a closed object throws PlatformError(kErrorClosed).
// - DefaultAdapter. bluetoothd not answering GetManagedObjects (no owner of org.bluez, no system
//   bus) is ServiceUnavailable; no Adapter1 object is NoAdapter. The adapter is the first powered
//   one, else the first one: Blocked when its PowerState is "off-blocked" (BlueZ 5.64 and later) or
//   its rfkill switch is soft- or hard-blocked, else Off when Powered is false, else On. The name
//   is the object's last path segment ("hci0"), the address its Address.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "ble/api/ble_api.h"

namespace trovalin::ble::bluez {

struct Timeouts {
    // Every call to bluetoothd not named below.
    std::chrono::milliseconds call{5000};
    // Device1.Connect.
    std::chrono::milliseconds connect{20000};
    // From a made connection to ServicesResolved.
    std::chrono::milliseconds servicesResolved{15000};
    // StartNotify and StopNotify: a descriptor write on the air.
    std::chrono::milliseconds notify{10000};
};

struct Options {
    // The bus bluetoothd is on. Empty: the system bus (DBUS_SYSTEM_BUS_ADDRESS, else its socket).
    std::string busAddress;
    // Where the kernel lists its radio switches (rfkillN/{type,name,soft,hard}).
    std::string rfkillDirectory = "/sys/class/rfkill";
    Timeouts timeouts;
};

class BluezBluetoothLE final : public BluetoothLE {
public:
    explicit BluezBluetoothLE(Options options = {});
    // Ends the threads and the connection; objects still held throw kErrorClosed afterwards. Must
    // not run on a thread of the backend (from inside a handler).
    ~BluezBluetoothLE();
    BluezBluetoothLE(const BluezBluetoothLE&) = delete;
    BluezBluetoothLE& operator=(const BluezBluetoothLE&) = delete;

    AdapterState DefaultAdapter() override;
    // Opens the bus connection; throws PlatformError when the bus cannot be reached.
    void EnterApartment() override;
    std::shared_ptr<AdvertisementWatcher> CreateAdvertisementWatcher() override;
    std::shared_ptr<BluetoothLEDevice> FromBluetoothAddress(uint64_t address) override;
    void Interrupt() override;
    void Resume() override;

    // ---- For tests ----
    // Waits until everything bluetoothd sent before this call has been handled and its events
    // delivered. False on time-out.
    bool Settle(std::chrono::milliseconds timeout);
    // Handlers registered on objects still alive, and exceptions that escaped handlers.
    int LiveRegistrations() const;
    int EscapedHandlerErrors() const;
    // Whether a wait is blocked right now on `what`: the answer to a call to bluetoothd (the
    // method's name: "Connect"), "device" (a connection's ServicesResolved), "delivery", "handler"
    // (a Close, for a running handler of its object).
    bool IsBlocked(const std::string& what) const;

    class Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace trovalin::ble::bluez
