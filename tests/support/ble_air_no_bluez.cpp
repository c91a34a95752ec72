// The BlueZ air in builds without the BlueZ backend: there is none.
#include "tests/support/ble_air.h"

namespace test_support {

bool BluezAirBuilt() {
    return false;
}

std::unique_ptr<Air> OpenBluezAir(std::string& error) {
    error = "this build has no BlueZ backend";
    return nullptr;
}

}  // namespace test_support
