// The air a Bluetooth LE scenario happens in, for the tests that run one scenario on every backend
// the build has (ble_backend_parity_test, ble_check_test): the devices in range and what they do,
// and the platform's Bluetooth service and adapter. Each verb is something that happens in the
// world; every backend's air makes it happen its own way, each in a file of its own:
// - the simulated radio, the reference (ble_air_sim.cpp);
// - the Windows Runtime backend over fake runtime objects in front of the radio, in every build
//   (ble_air_winrt.cpp);
// - BlueZ against a mock bluetoothd on a private bus (ble_air_bluez.cpp), where the build has the
//   BlueZ backend; ble_air_no_bluez.cpp elsewhere.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ble/accessory/accessory_protocol.h"
#include "ble/api/ble_api.h"
#include "tests/support/pistol_lines.h"

namespace test_support {

using Bytes = std::vector<uint8_t>;

using pistol_lines::PacketBytes;

// What a device's GATT table does when a central connects to it.
enum class Gatt {
    // The accessory's service with its notification characteristic; subscribing works.
    Accessory,
    // Another service only (kOtherServiceUuid), not the accessory's.
    NoService,
    // The device does not answer the connection.
    Unreachable,
    // The accessory's table, but the subscription is refused (a protocol error)...
    RefusesNotifications,
    // ...or denied (as by a device that wants pairing).
    DeniesNotifications,
};

// The service a device without the accessory's service offers: the battery service.
inline constexpr trovalin::ble::Guid kOtherServiceUuid{
    0x0000180f, 0x0000, 0x1000, {0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb}};
inline constexpr std::string_view kOtherServiceText = "0000180f-0000-1000-8000-00805f9b34fb";

// A device in range; as it stands, the accessory: "Pistol" at the tests' address.
struct Device {
    std::string name{trovalin::accessory::kNameUtf8};
    uint64_t address = pistol_lines::kPistolAddress;
    Gatt gatt = Gatt::Accessory;
    // Its advertisements carry no name until NameArrives.
    bool nameLate = false;
    // The Bluetooth stack knows it before anyone scans (BlueZ: its device object exists).
    bool knownBeforeScan = false;
};

class Air {
public:
    virtual ~Air() = default;
    // The backend, as the session or the checks use it.
    virtual trovalin::ble::BluetoothLE& Central() = 0;

    // ---- The devices in range ----
    // A device comes in range; the stack knows it once it is heard (or at once, knownBeforeScan).
    virtual void Place(const Device& device) = 0;
    // One advertisement from every device in range.
    virtual void Hear() = 0;
    // The devices placed with nameLate advertise their names.
    virtual void NameArrives() = 0;
    // A notification from the accessory (the device at kPistolAddress).
    virtual void Notify(const Bytes& value) = 0;
    // The accessory's link is lost.
    virtual void DropLink() = 0;
    // Every device goes out of range, and the stack forgets it.
    virtual void Vanish() = 0;

    // ---- The platform ----
    // The Bluetooth service (bluetoothd) leaves: links drop, scans end, nothing answers. It comes
    // back knowing only its powered adapter.
    virtual void StackLeaves() = 0;
    virtual void StackReturns() = 0;
    // The adapter is switched off, and on again.
    virtual void RadioOff() = 0;
    virtual void RadioOn() = 0;
    // The service answers, but without an adapter; with its adapter blocked (rfkill, airplane
    // mode). Neither comes back.
    virtual void RemoveAdapter() = 0;
    virtual void Block() = 0;
    // The platform ends the next blocking operation with the abort code by itself, as the Windows
    // Runtime does for an operation it cancelled. False where the backend never does that (BlueZ:
    // its waits end with the abort code only when Interrupt ends them).
    virtual bool AbortNextOperation() = 0;
    // The next connection to the (heard) accessory never completes; WaitUntilHeld returns once a
    // caller is blocked in it.
    virtual void HoldConnection() = 0;
    virtual bool WaitUntilHeld() = 0;

    // ---- What the backend did ----
    // Waits until everything that happened has been delivered.
    virtual bool Settle() = 0;
    virtual int LiveRegistrations() = 0;
    virtual int EscapedHandlerErrors() = 0;
    // At the end, with the session or the checks done: the backend was given back everything it
    // was given (handlers, the scan, the link, the subscription, the platform's objects). BlueZ:
    // bluetoothd's side only while it answers (not inside a held connection).
    virtual void CheckReleased() = 0;
};

enum class Backend { Sim, Bluez, Winrt };

// The backends this build can run a scenario on: Sim, Winrt, and Bluez where it is built.
std::vector<Backend> Backends();
// "Sim", "Bluez", "Winrt": the first word of a case's name.
const char* BackendName(Backend backend);
// Null, with the reason in `error`, when the air cannot be set up.
std::unique_ptr<Air> OpenAir(Backend backend, std::string& error);

// Each backend's air (its own file). BluezAirBuilt() is false in builds without the BlueZ
// backend, where OpenBluezAir always fails.
std::unique_ptr<Air> OpenSimAir();
std::unique_ptr<Air> OpenWinrtAir();
bool BluezAirBuilt();
std::unique_ptr<Air> OpenBluezAir(std::string& error);

}  // namespace test_support
