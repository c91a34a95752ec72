// The checks' air on the simulated radio.
#include <gtest/gtest.h>

#include "ble_check_air.h"
#include "sim_radio.h"
#include "text.h"

namespace check_air {

namespace {

using namespace std::chrono_literals;

std::u16string Utf16(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

class SimAir : public Air {
public:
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
    void HearAll() override {
        for (const Device& device : devices) {
            sim::Peripheral peripheral = sim::PistolPeripheral(device.address);
            peripheral.name = Utf16(device.name);
            switch (device.gatt) {
                case Gatt::Accessory:
                    break;
                case Gatt::NoService:
                    peripheral.services = {
                        sim::GattServiceTable{{0x0000180f,
                                               0x0000,
                                               0x1000,
                                               {0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb}},
                                              {},
                                              {}}};
                    break;
                case Gatt::RefusesNotifications:
                    peripheral.services[0].characteristics[0].descriptorStatus =
                        sim::GattCommunicationStatus::ProtocolError;
                    break;
                case Gatt::DeniesNotifications:
                    peripheral.services[0].characteristics[0].descriptorStatus =
                        sim::GattCommunicationStatus::AccessDenied;
                    break;
            }
            radio_.AddPeripheral(peripheral);
            radio_.Advertise(device.address);
        }
    }
    void Notify(const Bytes& value) override { radio_.Notify(kPistolAddress, value); }
    void CheckReleased() override {
        ASSERT_TRUE(radio_.WaitUntilIdle());
        EXPECT_EQ(radio_.LiveRegistrations(), 0) << "a handler was left registered";
        EXPECT_FALSE(radio_.AnyWatcherStarted()) << "the scan was left running";
        EXPECT_FALSE(radio_.IsConnected(kPistolAddress)) << "the link was left up";
        EXPECT_EQ(radio_.EscapedHandlerErrors(), 0);
    }

protected:
    sim::Radio& radio_ = sim::Radio::Get();
};

}  // namespace

std::unique_ptr<Air> OpenSimAir() {
    return std::make_unique<SimAir>();
}

std::vector<Backend> Backends() {
    std::vector<Backend> backends = {Backend::Sim};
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

std::unique_ptr<Air> OpenAir(Backend backend, std::string& error) {
    switch (backend) {
        case Backend::Sim:
            return OpenSimAir();
        case Backend::Bluez:
            return OpenBluezAir(error);
        case Backend::Winrt:
            break;
    }
    error = "no such air";
    return nullptr;
}

}  // namespace check_air
