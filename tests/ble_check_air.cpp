// The checks' air on the simulated radio.
#include <gtest/gtest.h>

#include "ble/backends/winrt/winrt_backend.h"
#include "ble/backends/winrt/winrt_glue.h"
#include "sim/pistol/pistol_peripheral.h"
#include "sim/radio/sim_radio.h"
#include "tests/ble_check_air.h"
#include "tests/winrt/fake_winrt.h"

namespace check_air {

namespace {

using namespace std::chrono_literals;

// Sets up Bluetooth faults on the one simulated radio of the process and checks afterwards that
// nothing was left in use. SimAir hands out the radio's own central; WinrtAir inherits its faults,
// puts another backend in front of the same radio and adds its own leak checks. Devices collected
// by Place become peripherals only in HearAll, which should run while a scan is on. OpenAir
// chooses the implementation, and the text conversion here widens byte by byte, so it suits ASCII
// names only.
std::u16string Utf16(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

class SimAir : public Air {
public:
    // The radio outlives each air, so it is reset on both sides: peripherals and faults of one
    // test must not reach the next.
    SimAir() { radio_.Reset(); }
    ~SimAir() override { radio_.Reset(); }

    trovalin::ble::BluetoothLE& Central() override { return radio_.Central(); }
    void StackLeaves() override {
        radio_.SetAdapter(trovalin::ble::AdapterAvailability::ServiceUnavailable);
    }
    void RemoveAdapter() override {
        radio_.SetAdapter(trovalin::ble::AdapterAvailability::NoAdapter);
    }
    void PowerOff() override { radio_.RadioOff(); }
    void Block() override { radio_.SetAdapter(trovalin::ble::AdapterAvailability::Blocked); }
    // Every device starts as a full copy of the pistol, and then its name and GATT behaviour are
    // changed. A phone placed with the default Gatt therefore still carries the accessory's table.
    void HearAll() override {
        for (const Device& device : devices) {
            sim::Peripheral peripheral = sim::PistolPeripheral(device.address);
            peripheral.name = Utf16(device.name);
            switch (device.gatt) {
                case Gatt::Accessory:
                    break;
                case Gatt::NoService:
                    // Replaces the whole table, so the device can be connected but the accessory's
                    // service is not on it.
                    peripheral.services = {
                        sim::GattServiceTable{{0x0000180f,
                                               0x0000,
                                               0x1000,
                                               {0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb}},
                                              {},
                                              {}}};
                    break;
                case Gatt::RefusesNotifications:
                    // The service and characteristic stay in place and only the descriptor write
                    // fails, so the fault appears at the subscription. This relies on the pistol's
                    // table having a first service with a first characteristic.
                    peripheral.services[0].characteristics[0].descriptorStatus =
                        sim::GattCommunicationStatus::ProtocolError;
                    break;
                case Gatt::DeniesNotifications:
                    peripheral.services[0].characteristics[0].descriptorStatus =
                        sim::GattCommunicationStatus::AccessDenied;
                    break;
            }
            // Added before it is advertised, so the radio knows the peripheral when a listener
            // reacts.
            radio_.AddPeripheral(peripheral);
            radio_.Advertise(device.address);
        }
    }
    void Notify(const Bytes& value) override { radio_.Notify(kPistolAddress, value); }
    void CheckReleased() override {
        // Work still in progress may hold a handler or a link, so the counts mean something only
        // once the radio is idle.
        ASSERT_TRUE(radio_.WaitUntilIdle());
        EXPECT_EQ(radio_.LiveRegistrations(), 0) << "a handler was left registered";
        EXPECT_FALSE(radio_.AnyWatcherStarted()) << "the scan was left running";
        EXPECT_FALSE(radio_.IsConnected(kPistolAddress)) << "the link was left up";
        EXPECT_EQ(radio_.EscapedHandlerErrors(), 0);
    }

protected:
    sim::Radio& radio_ = sim::Radio::Get();
};

// The Windows Runtime backend over fake runtime objects in front of the radio.
class WinrtAir final : public SimAir {
public:
    // The base class has already reset the radio when the fake world is built on it. world_ must
    // be declared before backend_, whose runtime is made from it.
    WinrtAir()
        : world_(std::make_shared<test_support::FakeWorld>(sim::Radio::Get())),
          backend_(std::make_unique<trovalin::ble::winrt::WinrtBluetoothLE>(
              std::make_shared<test_support::FakeRuntime>(world_))) {}

    trovalin::ble::BluetoothLE& Central() override { return *backend_; }
    void CheckReleased() override {
        SimAir::CheckReleased();
        // A worker that is still running could hold an object, so the workers are joined before
        // the counts are read. The backend is still alive here, so it must have released its
        // objects without waiting for its destructor.
        world_->JoinWorkers();
        EXPECT_EQ(backend_->EscapedHandlerErrors(), 0);
        EXPECT_EQ(test_support::LiveFakeObjects(), 0) << "a runtime object was not released";
        EXPECT_EQ(test_support::LiveFakeStrings(), 0) << "a string handle was not deleted";
        EXPECT_EQ(trovalin::ble::winrt::LiveHandlerObjects(), 0) << "a handler object leaked";
    }

private:
    std::shared_ptr<test_support::FakeWorld> world_;
    std::unique_ptr<trovalin::ble::winrt::WinrtBluetoothLE> backend_;
};

}  // namespace

// The BlueZ air is included only where the build links the file that provides it.
std::vector<Backend> Backends() {
    std::vector<Backend> backends = {Backend::Sim, Backend::Winrt};
    if (BluezAirBuilt()) {
        backends.push_back(Backend::Bluez);
    }
    return backends;
}

const char* BackendName(Backend backend) {
    switch (backend) {
        case Backend::Sim:
            return "Sim";
        case Backend::Bluez:
            return "Bluez";
        case Backend::Winrt:
            return "Winrt";
    }
    return "";
}

// Only the BlueZ air can fail to open, and it fills in error itself. The text at the end answers a
// value outside the enum.
std::unique_ptr<Air> OpenAir(Backend backend, std::string& error) {
    switch (backend) {
        case Backend::Sim:
            return std::make_unique<SimAir>();
        case Backend::Bluez:
            return OpenBluezAir(error);
        case Backend::Winrt:
            return std::make_unique<WinrtAir>();
    }
    error = "no such air";
    return nullptr;
}

}  // namespace check_air
