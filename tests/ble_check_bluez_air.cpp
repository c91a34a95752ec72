// The checks' BlueZ air: the BlueZ backend against a mock bluetoothd on a private bus.
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ble/backends/bluez/bluez_backend.h"
#include "tests/ble_check_air.h"
#include "tests/bluez/mock_bluez.h"

namespace check_air {

namespace {

using namespace std::chrono_literals;
using test_support::MockBluez;

// Runs the real BlueZ backend over D-Bus against a mock service, and turns each fault into a
// change on the mock. Open must succeed before any other call, since it creates both the mock and
// the backend. HearAll registers the placed devices and records their object paths, which Notify
// and CheckReleased then use to reach the pistol. OpenBluezAir wraps these steps and passes on
// only an air that is ready.
class MockAir final : public Air {
public:
    // Separate from construction so that a failed start can be reported: the reason comes from the
    // mock, and bluez_ stays null.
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
    ~MockAir() override {
        // The backend is connected to the mock's bus, so it is taken down first.
        bluez_.reset();
        mock_.reset();
    }

    trovalin::ble::BluetoothLE& Central() override { return *bluez_; }
    void StackLeaves() override { ASSERT_TRUE(mock_->StopBluez()); }
    void RemoveAdapter() override { mock_->RemoveAdapter("hci0"); }
    void PowerOff() override { mock_->SetPowered("hci0", false); }
    void Block() override { mock_->SetBlocked("hci0"); }
    void HearAll() override {
        for (const Device& device : devices) {
            auto known = paths_.find(device.address);
            // A device is added once per address; later calls only advertise it again under its
            // stored path.
            if (known != paths_.end()) {
                mock_->Advertise(known->second, -61);
                continue;
            }
            std::string options;
            if (device.gatt == Gatt::NoService) {
                options = R"({"gatt": [{"uuid": "0000180f-0000-1000-8000-00805f9b34fb"}]})";
            }
            const std::string path = mock_->AddLeDevice(trovalin::ble::AddressText(device.address),
                                                        device.name, options);
            paths_[device.address] = path;
            if (device.gatt == Gatt::RefusesNotifications) {
                // BlueZ reports a refused subscription as an error from StartNotify. NotPermitted
                // here and NotAuthorized below are the counterparts of the simulated radio's
                // ProtocolError and AccessDenied.
                mock_->Fail(MockBluez::CharacteristicOf(path), "StartNotify",
                            "org.bluez.Error.NotPermitted", "Write not permitted");
            } else if (device.gatt == Gatt::DeniesNotifications) {
                mock_->Fail(MockBluez::CharacteristicOf(path), "StartNotify",
                            "org.bluez.Error.NotAuthorized", "Operation Not Authorized");
            }
        }
    }
    void Notify(const Bytes& value) override {
        // The pistol must have been through HearAll first; at throws for an address without a
        // path.
        mock_->Notify(MockBluez::CharacteristicOf(paths_.at(kPistolAddress)), value);
    }
    void CheckReleased() override {
        // Deliveries still under way could hold a handler, so the backend settles before the
        // counts are read.
        ASSERT_TRUE(bluez_->Settle(10s));
        EXPECT_EQ(bluez_->LiveRegistrations(), 0) << "a handler was left registered";
        EXPECT_EQ(bluez_->EscapedHandlerErrors(), 0);
        auto pistol = paths_.find(kPistolAddress);
        // The checks below need the pistol's path and a powered adapter, so they are left out when
        // the pistol was not heard or a fault took the adapter's power away.
        if (pistol == paths_.end() ||
            !mock_->BoolProperty("/org/bluez/hci0", "org.bluez.Adapter1", "Powered")) {
            return;
        }
        EXPECT_FALSE(mock_->BoolProperty("/org/bluez/hci0", "org.bluez.Adapter1", "Discovering"))
            << "the scan was left running";
        EXPECT_FALSE(mock_->BoolProperty(pistol->second, "org.bluez.Device1", "Connected"))
            << "the link was left up";
        // The GATT objects exist once the checks have connected.
        const std::string characteristic = MockBluez::CharacteristicOf(pistol->second);
        std::size_t subscriptions = 0;
        // Asking about a characteristic that does not exist yet throws. The count then stays 0,
        // and its Notifying property is not read either.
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
    std::unique_ptr<MockBluez> mock_;
    std::unique_ptr<trovalin::ble::bluez::BluezBluetoothLE> bluez_;
    // Object path of each device by address, filled by HearAll.
    std::map<uint64_t, std::string> paths_;
};

}  // namespace

bool BluezAirBuilt() {
    return true;
}

// Null when Open fails, with its reason left in error; the half-built air is destroyed on return.
std::unique_ptr<Air> OpenBluezAir(std::string& error) {
    auto air = std::make_unique<MockAir>();
    if (!air->Open(error)) {
        return nullptr;
    }
    return air;
}

}  // namespace check_air
