// The simulated radio's own promises, where the session's tests do not show them.
#include "sim/radio/sim_radio.h"
#include "sim/pistol/pistol_peripheral.h"
#include "tests/support/pistol_lines.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

namespace {

namespace ble = trovalin::ble;
using sim::Radio;

constexpr uint64_t kAddress = test_support::pistol_lines::kPistolAddress;

// An event already queued for a device's handlers when the device is closed is not delivered: a
// closed object raises no more events.
TEST(SimRadio, EventsQueuedBeforeCloseAreNotDeliveredAfterIt) {
    // Each case's lambda captures nothing, which is what lets it convert to this plain function
    // pointer; it can use only the radio passed in and the constant address.
    struct Case {
        std::string name;
        void (*raise)(Radio&);
    };
    const Case cases[] = {
        {"a lost link", [](Radio& radio) { radio.DropLink(kAddress); }},
        {"a notification",
         [](Radio& radio) {
             radio.Notify(kAddress, {1, 2, 3});
         }},
    };
    Radio& radio = Radio::Get();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        radio.Reset();
        radio.AddPeripheral(sim::PistolPeripheral(kAddress));
        auto device = radio.Central().FromBluetoothAddress(kAddress);
        ASSERT_NE(device, nullptr);
        // Both handlers hold this count by shared ownership, so it outlives whichever of them goes
        // last. It is atomic because a handler may run on another thread than the test's.
        auto calls = std::make_shared<std::atomic<int>>(0);
        device->AddConnectionStatusChanged([calls](ble::BluetoothLEDevice&) { ++*calls; });
        const auto services = device->GetGattServices();
        ASSERT_EQ(services.status, ble::GattCommunicationStatus::Success);
        const auto characteristics = services.services.at(0)->GetCharacteristics();
        ASSERT_EQ(characteristics.status, ble::GattCommunicationStatus::Success);
        const auto& characteristic = characteristics.characteristics.at(0);
        characteristic->AddValueChanged(
            [calls](ble::GattCharacteristic&, const ble::GattValueChangedEventArgs&) { ++*calls; });
        // Without this subscription the notification case could pass for the wrong reason, with no
        // notification due at all.
        ASSERT_EQ(characteristic->WriteClientCharacteristicConfigurationDescriptor(
                      ble::GattClientCharacteristicConfigurationDescriptorValue::Notify),
                  ble::GattCommunicationStatus::Success);
        ASSERT_TRUE(radio.WaitUntilIdle());
        // The baseline is read once the radio is idle, because connecting may itself raise events:
        // if it counted 1, the count must still be 1 at the end, not 0.
        const int before = calls->load();

        // Pausing keeps the raised event in the queue until after Close. Unpaused, it could arrive
        // while the device is still open and raise the count rightly.
        radio.PauseEvents();
        c.raise(radio);
        device->Close();
        radio.ResumeEvents();
        ASSERT_TRUE(radio.WaitUntilIdle());
        EXPECT_EQ(calls->load(), before);
    }
    radio.Reset();
}

}  // namespace
