// The air a BLE scenario happens in, for the backend parity test: one implementation per backend.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ble/api/ble_api.h"
#include "tests/support/pistol_lines.h"

namespace parity {

using Bytes = std::vector<uint8_t>;

using test_support::pistol_lines::kPistolAddress;
inline constexpr char kPistolAddressText[] = "11:22:33:44:55:66";

// What the accessory's GATT table does when the session connects.
enum class Gatt { Accessory, NoService, RefusesNotifications, Unreachable };

struct Pistol {
    Gatt gatt = Gatt::Accessory;
    // False: its first advertisements carry no name; the name arrives later.
    bool named = true;
    // The Bluetooth stack knows the device before the session scans.
    bool knownBeforeScan = false;
};

// Where a scenario happens.
class Air {
public:
    virtual ~Air() = default;
    virtual trovalin::ble::BluetoothLE& Central() = 0;
    // The accessory, in range.
    virtual void Place(const Pistol& pistol) = 0;
    // One advertisement of the accessory (the first one makes it known).
    virtual void Hear() = 0;
    virtual void NameArrives() = 0;
    virtual void Notify(const Bytes& value) = 0;
    virtual void DropLink() = 0;
    // The stack forgets the accessory.
    virtual void Vanish() = 0;
    // bluetoothd leaves the bus, and comes back.
    virtual void StackLeaves() = 0;
    virtual void StackReturns() = 0;
    // The adapter is switched off, and on again.
    virtual void RadioOff() = 0;
    virtual void RadioOn() = 0;
    // The platform ends the next blocking operation with the abort code by itself, as the Windows
    // Runtime does for an operation it cancelled. False where the backend never does that.
    virtual bool AbortNextOperation() = 0;
    // The next connection to the (heard) accessory never completes; WaitUntilHeld returns once a
    // caller is blocked in it.
    virtual void HoldConnection() = 0;
    virtual bool WaitUntilHeld() = 0;
    // Waits until everything that happened has been delivered.
    virtual bool Settle() = 0;
    virtual int LiveRegistrations() = 0;
    virtual int EscapedHandlerErrors() = 0;
    // At the end, with the session gone: checks that the backend gave back what it took.
    virtual void CheckReleased() {}
};

// BlueZ against a mock bluetoothd on a private bus, in builds that have the BlueZ backend: null,
// with the reason in `error`, when it cannot start; BluezAirBuilt() is false in other builds.
bool BluezAirBuilt();
std::unique_ptr<Air> OpenBluezAir(std::string& error);

}  // namespace parity
