// The checks' BlueZ air in builds without the BlueZ backend: there is none.
#include "tests/ble_check_air.h"

namespace check_air {

bool BluezAirBuilt() {
    return false;
}

std::unique_ptr<Air> OpenBluezAir(std::string& error) {
    error = "this build has no BlueZ backend";
    return nullptr;
}

}  // namespace check_air
