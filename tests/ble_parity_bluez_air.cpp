// The parity test's BlueZ air: the BlueZ backend against a mock bluetoothd on a private bus.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ble/backends/bluez/bluez_backend.h"
#include "tests/ble_parity_air.h"
#include "tests/bluez/mock_bluez.h"
#include "tests/support/eventually.h"

namespace parity {

namespace {

using namespace std::chrono_literals;

// Keeps the accessory's script in `pistol_` and its device object in `device_`. The object comes
// into being at the first Hear, or already in Place when the stack is to know the device before
// the scan.
class MockAir final : public Air {
public:
    bool Open(std::string& error) {
        // The mock comes first because the backend needs the address of its private bus. On
        // failure `bluez_` stays null, so Central must not be called on an air that did not open.
        mock_ = test_support::MockBluez::Start(error);
        if (!mock_) {
            return false;
        }
        trovalin::ble::bluez::Options options;
        options.busAddress = mock_->BusAddress();
        bluez_ = std::make_unique<trovalin::ble::bluez::BluezBluetoothLE>(options);
        return true;
    }
    ~MockAir() override {
        // The backend goes first, while the bus it is connected to still exists.
        bluez_.reset();
        mock_.reset();
    }

    trovalin::ble::BluetoothLE& Central() override { return *bluez_; }
    void Place(const Pistol& pistol) override {
        pistol_ = pistol;
        if (pistol.knownBeforeScan) {
            Appear();
        }
    }
    void Hear() override {
        if (device_.empty()) {
            Appear();
        } else {
            // Alternates between -60 and -61, so that each advertisement carries a signal strength
            // different from the last. The first Hear creates the device; the second sends -61,
            // the third -60.
            rssi_ = rssi_ == -60 ? -61 : -60;
            mock_->Advertise(device_, rssi_);
        }
    }
    void NameArrives() override { mock_->SetName(device_, "Pistol"); }
    void Notify(const Bytes& value) override {
        mock_->Notify(test_support::MockBluez::CharacteristicOf(device_), value);
    }
    void DropLink() override { mock_->DropConnection(device_); }
    void Vanish() override {
        mock_->RemoveLeDevice(device_);
        // Forgetting the object makes the next Hear go through Appear, which creates a new one and
        // applies the accessory's script again.
        device_.clear();
    }
    void StackLeaves() override {
        // The device object goes with the daemon, hence the clearing below. ASSERT_TRUE only
        // leaves this method, so a caller has to check for a fatal failure itself.
        ASSERT_TRUE(mock_->StopBluez());
        device_.clear();
    }
    void StackReturns() override {
        std::string error;
        ASSERT_TRUE(mock_->StartBluez(error)) << error;
    }
    void RadioOff() override { mock_->SetPowered("hci0", false); }
    void RadioOn() override { mock_->SetPowered("hci0", true); }
    // BlueZ's waits end with the abort code only when Interrupt ends them.
    bool AbortNextOperation() override { return false; }
    // bluetoothd does not answer Connect (for longer than the test lasts).
    void HoldConnection() override { mock_->Fail(device_, "Connect", "", "", 60.0); }
    bool WaitUntilHeld() override {
        // Polls the backend until a caller is blocked in Connect, so a scenario acts during the
        // wait and not before it.
        return test_support::Eventually([&] { return bluez_->IsBlocked("Connect"); }, 10s);
    }
    bool Settle() override { return bluez_->Settle(10s); }
    int LiveRegistrations() override { return bluez_->LiveRegistrations(); }
    int EscapedHandlerErrors() override { return bluez_->EscapedHandlerErrors(); }

private:
    // bluetoothd hears the accessory for the first time: its device object appears.
    void Appear() {
        std::string options;
        if (pistol_.gatt == Gatt::NoService) {
            options = R"({"gatt": [{"uuid": "0000180f-0000-1000-8000-00805f9b34fb"}]})";
        }
        // Has to come before the failures are set up, since both are attached to the new object:
        // the refused StartNotify to its characteristic, the failed Connect to the device.
        device_ = mock_->AddLeDevice(kPistolAddressText, pistol_.named ? "Pistol" : "", options);
        if (pistol_.gatt == Gatt::RefusesNotifications) {
            mock_->Fail(test_support::MockBluez::CharacteristicOf(device_), "StartNotify",
                        "org.bluez.Error.NotPermitted", "Write not permitted");
        } else if (pistol_.gatt == Gatt::Unreachable) {
            mock_->Fail(device_, "Connect", "org.bluez.Error.Failed",
                        "le-connection-abort-by-local");
        }
    }

    std::unique_ptr<test_support::MockBluez> mock_;
    std::unique_ptr<trovalin::ble::bluez::BluezBluetoothLE> bluez_;
    Pistol pistol_;
    // Empty while the stack has no object for the accessory; Hear chooses between creating and
    // advertising by this.
    std::string device_;
    int16_t rssi_ = -60;
};

}  // namespace

bool BluezAirBuilt() {
    return true;
}

// Hands out the air only when it opened completely; otherwise the half-built one is destroyed here
// and `error` keeps the reason given by the mock.
std::unique_ptr<Air> OpenBluezAir(std::string& error) {
    auto air = std::make_unique<MockAir>();
    if (!air->Open(error)) {
        return nullptr;
    }
    return air;
}

}  // namespace parity
