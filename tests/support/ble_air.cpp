// The backends a scenario runs on, and their airs.
#include "tests/support/ble_air.h"

namespace test_support {

// Bluez comes last, and only when the linked BluezAirBuilt allows it: where that is false,
// OpenBluezAir gives a null air and the scenario could not run.
std::vector<Backend> Backends() {
    std::vector<Backend> backends = {Backend::Sim, Backend::Winrt};
    if (BluezAirBuilt()) {
        backends.push_back(Backend::Bluez);
    }
    return backends;
}

const char* BackendName(Backend backend) {
    switch (backend) {
        case Backend::Sim:
            return "Sim";
        case Backend::Bluez:
            return "Bluez";
        case Backend::Winrt:
            return "Winrt";
    }
    return "";
}

std::unique_ptr<Air> OpenAir(Backend backend, std::string& error) {
    switch (backend) {
        case Backend::Sim:
            return OpenSimAir();
        case Backend::Bluez:
            return OpenBluezAir(error);
        case Backend::Winrt:
            return OpenWinrtAir();
    }
    // Reached only with a value outside the enumeration, since each enumerator returns above.
    error = "no such air";
    return nullptr;
}

}  // namespace test_support
