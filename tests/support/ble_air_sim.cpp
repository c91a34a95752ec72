// The air on the simulated radio: the radio is the Bluetooth stack, its adapter and the air.
#include "tests/support/ble_air_sim.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "sim/pistol/pistol_peripheral.h"

namespace test_support {

namespace {

using namespace std::chrono_literals;
using test_support::pistol_lines::kPistolAddress;
using trovalin::ble::AdapterAvailability;

// Widens char by char, which is right for ASCII only: a multi-byte UTF-8 name would come out as
// one wrong unit per byte.
std::u16string Utf16(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

}  // namespace

// The radio is the one Radio::Get hands out, not this air's own, so it is reset here and again in
// the destructor to keep one scenario's state out of the next.
SimAir::SimAir() {
    radio_.Reset();
}

SimAir::~SimAir() {
    radio_.Reset();
}

trovalin::ble::BluetoothLE& SimAir::Central() {
    return radio_.Central();
}

// Starts from the working pistol and changes only what the device asks for, so Gatt::Accessory
// needs no change at all.
void SimAir::Place(const Device& device) {
    sim::Peripheral peripheral = sim::PistolPeripheral(device.address);
    peripheral.name = device.nameLate ? std::u16string() : Utf16(device.name);
    switch (device.gatt) {
        case Gatt::Accessory:
            break;
        case Gatt::NoService:
            peripheral.services = {sim::GattServiceTable{kOtherServiceUuid, {}, {}}};
            break;
        case Gatt::Unreachable:
            peripheral.servicesStatus = sim::GattCommunicationStatus::Unreachable;
            break;
        case Gatt::RefusesNotifications:
            // Counts on PistolPeripheral putting the notification characteristic first in its
            // first service; another order there would refuse the wrong one.
            peripheral.services[0].characteristics[0].descriptorStatus =
                sim::GattCommunicationStatus::ProtocolError;
            break;
        case Gatt::DeniesNotifications:
            peripheral.services[0].characteristics[0].descriptorStatus =
                sim::GattCommunicationStatus::AccessDenied;
            break;
    }
    radio_.AddPeripheral(peripheral);
    // The finished peripheral is kept along with the device, because NameArrives adds it again and
    // must not lose the GATT changes made above.
    inRange_.push_back({device, peripheral});
}

void SimAir::Hear() {
    for (const InRange& inRange : inRange_) {
        radio_.Advertise(inRange.device.address);
    }
}

void SimAir::NameArrives() {
    for (InRange& inRange : inRange_) {
        if (!inRange.device.nameLate) {
            continue;
        }
        // Cleared so that a second NameArrives skips this device.
        inRange.device.nameLate = false;
        inRange.peripheral.name = Utf16(inRange.device.name);
        // Adds the kept copy again under the same address, now with its name. The advertisement
        // after it is what carries the name to a scanning central, so it has to come second.
        radio_.AddPeripheral(inRange.peripheral);
        radio_.Advertise(inRange.device.address);
    }
}

void SimAir::Notify(const Bytes& value) {
    radio_.Notify(kPistolAddress, value);
}

void SimAir::DropLink() {
    radio_.DropLink(kPistolAddress);
}

void SimAir::Vanish() {
    for (const InRange& inRange : inRange_) {
        radio_.RemovePeripheral(inRange.device.address);
    }
    inRange_.clear();
}

// The radio has no stack apart from itself: the stack leaving is the radio going off, with
// nothing to answer for the adapter.
void SimAir::StackLeaves() {
    // Set before the radio goes off, so that whoever reacts to the radio going off and asks for
    // the adapter already gets this answer.
    radio_.SetAdapter(AdapterAvailability::ServiceUnavailable);
    radio_.RadioOff();
}

void SimAir::StackReturns() {
    // Takes back the answer StackLeaves set, again before the radio changes. RadioOn alone does
    // not do this.
    radio_.SetAdapter(std::nullopt);
    radio_.RadioOn();
}

void SimAir::RadioOff() {
    radio_.RadioOff();
}

void SimAir::RadioOn() {
    radio_.RadioOn();
}

void SimAir::RemoveAdapter() {
    radio_.SetAdapter(AdapterAvailability::NoAdapter);
    radio_.RadioOff();
}

void SimAir::Block() {
    radio_.SetAdapter(AdapterAvailability::Blocked);
    radio_.RadioOff();
}

bool SimAir::AbortNextOperation() {
    // The abort is tied to FromBluetoothAddress, so an operation of another kind does not use it
    // up here; WinrtAir overrides this with a flag in its fake world.
    radio_.FailNext(sim::Operation::FromBluetoothAddress, 1, 0, trovalin::ble::kErrorAborted);
    return true;
}

void SimAir::HoldConnection() {
    // WaitUntilHeld, and WinrtAir when it releases the hold, must name this same operation.
    radio_.Hold(sim::Operation::GetGattServices);
}

bool SimAir::WaitUntilHeld() {
    return radio_.WaitForHeld(sim::Operation::GetGattServices, 10s);
}

bool SimAir::Settle() {
    return radio_.WaitUntilIdle();
}

int SimAir::LiveRegistrations() {
    return radio_.LiveRegistrations();
}

int SimAir::EscapedHandlerErrors() {
    return radio_.EscapedHandlerErrors();
}

void SimAir::CheckReleased() {
    // Events still on their way could change the counts below, so they are delivered first; if
    // that fails, nothing further is checked. The counts are read through virtual calls, so for
    // WinrtAir the escaped errors include those of its own backend.
    ASSERT_TRUE(Settle());
    EXPECT_EQ(LiveRegistrations(), 0) << "a handler was left registered";
    EXPECT_FALSE(radio_.AnyWatcherStarted()) << "the scan was left running";
    EXPECT_FALSE(radio_.IsConnected(kPistolAddress)) << "the link was left up";
    EXPECT_EQ(EscapedHandlerErrors(), 0) << "a handler let an exception out";
}

std::unique_ptr<Air> OpenSimAir() {
    return std::make_unique<SimAir>();
}

}  // namespace test_support
