// The parity test's BlueZ air in builds without the BlueZ backend: there is none.
#include "tests/ble_parity_air.h"

namespace parity {

bool BluezAirBuilt() {
    return false;
}

std::unique_ptr<Air> OpenBluezAir(std::string& error) {
    error = "this build has no BlueZ backend";
    return nullptr;
}

}  // namespace parity
