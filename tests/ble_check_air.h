// The air the check program's Bluetooth checks run in, for ble_check_test: one implementation per
// backend, each able to set up the faults a person meets.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ble/api/ble_api.h"
#include "tests/support/pistol_lines.h"

namespace check_air {

using Bytes = std::vector<uint8_t>;

using test_support::pistol_lines::kPistolAddress;

// What a device's GATT table does when the checks connect.
enum class Gatt { Accessory, NoService, RefusesNotifications, DeniesNotifications };

struct Device {
    std::string name;
    uint64_t address = 0;
    Gatt gatt = Gatt::Accessory;
};

enum class Backend { Sim, Bluez, Winrt };

class Air {
public:
    virtual ~Air() = default;
    virtual trovalin::ble::BluetoothLE& Central() = 0;
    // The platform's Bluetooth service is gone (bluetoothd not on the bus).
    virtual void StackLeaves() = 0;
    // The service answers, without an adapter; with it switched off; with it blocked.
    virtual void RemoveAdapter() = 0;
    virtual void PowerOff() = 0;
    virtual void Block() = 0;
    // A device in range; heard once HearAll is called (while the checks scan).
    void Place(const Device& device) { devices.push_back(device); }
    virtual void HearAll() = 0;
    // A notification from the accessory (at kPistolAddress).
    virtual void Notify(const Bytes& value) = 0;
    // At the end: the checks gave back everything they took (handlers, links, subscriptions,
    // the scan).
    virtual void CheckReleased() = 0;

    std::vector<Device> devices;
    // What the accessory sends once the checks watch its notifications.
    std::vector<Bytes> packets;
};

// The backends this build can run the checks on.
std::vector<Backend> Backends();
const char* BackendName(Backend backend);
// Null, with the reason in `error`, when the air cannot be set up.
std::unique_ptr<Air> OpenAir(Backend backend, std::string& error);

// BlueZ against a mock bluetoothd, where the build has the BlueZ backend.
bool BluezAirBuilt();
std::unique_ptr<Air> OpenBluezAir(std::string& error);

}  // namespace check_air
