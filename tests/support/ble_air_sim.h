// The air on the simulated radio (ble_air.h), which the Windows Runtime fakes' air also stands on.
#pragma once

#include <vector>

#include "sim/radio/sim_radio.h"
#include "tests/support/ble_air.h"

namespace test_support {

// Left open for WinrtAir, which replaces the central and the checks but inherits the verbs that
// move devices, so both backends see the same world.
class SimAir : public Air {
public:
    SimAir();
    ~SimAir() override;

    trovalin::ble::BluetoothLE& Central() override;
    void Place(const Device& device) override;
    void Hear() override;
    void NameArrives() override;
    void Notify(const Bytes& value) override;
    void DropLink() override;
    void Vanish() override;
    void StackLeaves() override;
    void StackReturns() override;
    void RadioOff() override;
    void RadioOn() override;
    void RemoveAdapter() override;
    void Block() override;
    bool AbortNextOperation() override;
    void HoldConnection() override;
    bool WaitUntilHeld() override;
    bool Settle() override;
    int LiveRegistrations() override;
    int EscapedHandlerErrors() override;
    void CheckReleased() override;

protected:
    // Being in the base class, it is bound before WinrtAir's members, whose constructor passes it
    // on, and the reset in ~SimAir runs after they are gone.
    sim::Radio& radio_ = sim::Radio::Get();

private:
    // A device as placed, with the peripheral built from it.
    struct InRange {
        Device device;
        sim::Peripheral peripheral;
    };
    std::vector<InRange> inRange_;
};

}  // namespace test_support
