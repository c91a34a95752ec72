// The air of the BlueZ backend: a mock bluetoothd on a private bus. A device in range becomes a
// device object when bluetoothd first hears it, and is forgotten with bluetoothd.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ble/backends/bluez/bluez_backend.h"
#include "tests/bluez/mock_bluez.h"
#include "tests/support/ble_air.h"
#include "tests/support/eventually.h"

namespace test_support {

namespace {

using namespace std::chrono_literals;
using test_support::pistol_lines::kPistolAddress;

constexpr char kAdapter[] = "hci0";
constexpr char kAdapterPath[] = "/org/bluez/hci0";

class BluezAir final : public Air {
public:
    bool Open(std::string& error) {
        mock_ = MockBluez::Start(error);
        if (!mock_) {
            return false;
        }
        trovalin::ble::bluez::Options options;
        options.busAddress = mock_->BusAddress();
        // The machine's own radio switches stay out of it.
        options.rfkillDirectory = {};
        bluez_ = std::make_unique<trovalin::ble::bluez::BluezBluetoothLE>(options);
        return true;
    }
    ~BluezAir() override {
        bluez_.reset();
        mock_.reset();
    }

    trovalin::ble::BluetoothLE& Central() override { return *bluez_; }

    void Place(const Device& device) override {
        inRange_.push_back(device);
        if (device.knownBeforeScan) {
            Appear(device);
        }
    }
    void Hear() override {
        for (const Device& device : inRange_) {
            auto known = known_.find(device.address);
            if (known == known_.end()) {
                Appear(device);
                continue;
            }
            // Another RSSI each time: bluetoothd announces an advertisement as a changed RSSI.
            known->second.rssi = known->second.rssi == -60 ? -61 : -60;
            mock_->Advertise(known->second.path, known->second.rssi);
        }
    }
    void NameArrives() override {
        for (Device& device : inRange_) {
            if (!device.nameLate) {
                continue;
            }
            device.nameLate = false;
            auto known = known_.find(device.address);
            if (known != known_.end()) {
                mock_->SetName(known->second.path, device.name);
            }
        }
    }
    void Notify(const Bytes& value) override {
        mock_->Notify(MockBluez::CharacteristicOf(PistolPath()), value);
    }
    void DropLink() override { mock_->DropConnection(PistolPath()); }
    void Vanish() override {
        for (const auto& known : known_) {
            mock_->RemoveLeDevice(known.second.path);
        }
        known_.clear();
        inRange_.clear();
    }

    void StackLeaves() override {
        ASSERT_TRUE(mock_->StopBluez());
        known_.clear();
    }
    void StackReturns() override {
        std::string error;
        ASSERT_TRUE(mock_->StartBluez(error)) << error;
    }
    void RadioOff() override { mock_->SetPowered(kAdapter, false); }
    void RadioOn() override { mock_->SetPowered(kAdapter, true); }
    void RemoveAdapter() override { mock_->RemoveAdapter(kAdapter); }
    void Block() override { mock_->SetBlocked(kAdapter); }
    // BlueZ's waits end with the abort code only when Interrupt ends them.
    bool AbortNextOperation() override { return false; }
    // bluetoothd does not answer Connect (for longer than the test lasts), nor anything else
    // meanwhile: the mock waits inside the call.
    void HoldConnection() override {
        mock_->Fail(PistolPath(), "Connect", "", "", 60.0);
        connectionHeld_ = true;
    }
    bool WaitUntilHeld() override {
        return Eventually([&] { return bluez_->IsBlocked("Connect"); }, 10s);
    }

    bool Settle() override { return bluez_->Settle(10s); }
    int LiveRegistrations() override { return bluez_->LiveRegistrations(); }
    int EscapedHandlerErrors() override { return bluez_->EscapedHandlerErrors(); }
    void CheckReleased() override {
        ASSERT_TRUE(Settle());
        EXPECT_EQ(LiveRegistrations(), 0) << "a handler was left registered";
        EXPECT_EQ(EscapedHandlerErrors(), 0) << "a handler let an exception out";
        // What bluetoothd holds can be asked only while it answers, about a pistol it knows.
        auto pistol = known_.find(kPistolAddress);
        if (connectionHeld_ || pistol == known_.end() ||
            !mock_->BoolProperty(kAdapterPath, "org.bluez.Adapter1", "Powered")) {
            return;
        }
        EXPECT_FALSE(mock_->BoolProperty(kAdapterPath, "org.bluez.Adapter1", "Discovering"))
            << "the scan was left running";
        EXPECT_FALSE(mock_->BoolProperty(pistol->second.path, "org.bluez.Device1", "Connected"))
            << "the link was left up";
        // The GATT objects exist once something has connected.
        const std::string characteristic = MockBluez::CharacteristicOf(pistol->second.path);
        std::size_t subscriptions = 0;
        try {
            subscriptions = mock_->Calls(characteristic, "StartNotify").size();
        } catch (const std::runtime_error&) {
        }
        if (subscriptions > 0) {
            EXPECT_FALSE(
                mock_->BoolProperty(characteristic, "org.bluez.GattCharacteristic1", "Notifying"))
                << "the subscription was left on";
        }
    }

private:
    struct Known {
        std::string path;
        int16_t rssi = -60;  // as the mock first reports it
    };

    // bluetoothd hears the device for the first time: its device object appears.
    void Appear(const Device& device) {
        std::string options;
        if (device.gatt == Gatt::NoService) {
            options = R"({"gatt": [{"uuid": ")" + std::string(kOtherServiceText) + R"("}]})";
        }
        const std::string path =
            mock_->AddLeDevice(trovalin::ble::AddressText(device.address),
                               device.nameLate ? std::string() : device.name, options);
        known_[device.address] = Known{path};
        switch (device.gatt) {
            case Gatt::Accessory:
            case Gatt::NoService:
                break;
            case Gatt::Unreachable:
                mock_->Fail(path, "Connect", "org.bluez.Error.Failed",
                            "le-connection-abort-by-local");
                break;
            case Gatt::RefusesNotifications:
                mock_->Fail(MockBluez::CharacteristicOf(path), "StartNotify",
                            "org.bluez.Error.NotPermitted", "Write not permitted");
                break;
            case Gatt::DeniesNotifications:
                mock_->Fail(MockBluez::CharacteristicOf(path), "StartNotify",
                            "org.bluez.Error.NotAuthorized", "Operation Not Authorized");
                break;
        }
    }
    // The accessory's device object (it has been heard).
    const std::string& PistolPath() const { return known_.at(kPistolAddress).path; }

    std::unique_ptr<MockBluez> mock_;
    std::unique_ptr<trovalin::ble::bluez::BluezBluetoothLE> bluez_;
    std::vector<Device> inRange_;
    std::map<uint64_t, Known> known_;
    bool connectionHeld_ = false;
};

}  // namespace

bool BluezAirBuilt() {
    return true;
}

std::unique_ptr<Air> OpenBluezAir(std::string& error) {
    auto air = std::make_unique<BluezAir>();
    if (!air->Open(error)) {
        return nullptr;
    }
    return air;
}

}  // namespace test_support
