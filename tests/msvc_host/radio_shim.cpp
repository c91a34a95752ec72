// The simulated radio in plain C calls, for the MSVC-ABI host, which has no C++ library to call
// the radio's own interface with. Loaded after the driver, it shares the driver's radio: the
// process's one trovalin_sim_radio.dll. Nothing thrown leaves it; a call that failed answers 0.
#include <chrono>
#include <cstdint>
#include <vector>

#include "ble/accessory/accessory_protocol.h"
#include "sim/pistol/pistol_peripheral.h"
#include "sim/radio/sim_radio.h"
#include "tests/support/pistol_lines.h"

namespace {

using test_support::pistol_lines::kPistolAddress;

}  // namespace

// The pistol, advertising every 50 ms, as the driver's scan looks for it.
extern "C" __declspec(dllexport) int TrovalinRadioAddPistol() {
    try {
        sim::Peripheral pistol = sim::PistolPeripheral(kPistolAddress);
        pistol.advertisingInterval = std::chrono::milliseconds(50);
        sim::Radio::Get().AddPeripheral(pistol);
        return 1;
    } catch (...) {
        return 0;
    }
}

// One packet from the pistol: 0 a trigger pull, 1 a magazine eject, 2 a magazine load.
extern "C" __declspec(dllexport) int TrovalinRadioSend(int packet) {
    using trovalin::accessory::Packet;
    const Packet packets[] = {Packet::Fire, Packet::EjectMagazine, Packet::LoadMagazine};
    if (packet < 0 || packet > 2) {
        return 0;
    }
    try {
        const auto bytes = trovalin::accessory::Bytes(packets[packet]);
        sim::Radio::Get().Notify(kPistolAddress, std::vector<uint8_t>(bytes.begin(), bytes.end()));
        return 1;
    } catch (...) {
        return 0;
    }
}
