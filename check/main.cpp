// trovalin_check: answers, without SteamVR, why the driver or the accessory does not work.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "ble_api.h"
#include "ble_checks.h"
#include "registration.h"
#include "steamvr_checks.h"
#include "trovalin_version.h"

namespace {

class PrintingObserver final : public trovalin::check::Observer {
public:
    void Started(std::string_view, std::string_view) override {}
    void Progress(std::string_view, double, std::string_view) override {}
    void Finished(const trovalin::check::CheckItem& item) override {
        std::cout << item.title << ": " << item.detail << "\n";
    }
    void NotificationReceived(const trovalin::check::NotificationSeen&) override {}
};

}  // namespace

int main(int argc, char** argv) {
    try {
        std::vector<std::string> args(argv + 1, argv + argc);
        if (!args.empty() && trovalin::check::IsRegistrationCommand(args[0])) {
            return trovalin::check::RunRegistrationCommand(args, std::cout, std::cerr);
        }
        if (!args.empty() && args[0] == "--version") {
            std::cout << "trovalin_check " << TROVALIN_VERSION << "\n";
            return 0;
        }
        PrintingObserver observer;
        bool passed = trovalin::check::RunSteamVrChecks({}, observer);
        passed = trovalin::check::RunBleChecks(trovalin::ble::SystemBluetoothLE(), {}, observer) &&
                 passed;
        return passed ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "trovalin_check: %s\n", error.what());
        return 2;
    }
}
