// The check program's Bluetooth checks against real bluetoothd, inside the QEMU guest that
// run-vm-test boots, through the same BlueZ backend as the driver. Prints every finding and
// notification as one JSON line ("vm-check: {...}"), as --json would give them.
//
// Usage: bluez_vm_check pass | adapter-off
//   pass         every check passes and the watch decodes the accessory's three packets (the
//                accessory on hci1 sends them in turn); the watch ends once each was seen.
//   adapter-off  with every controller powered off, the adapter check fails as switched off,
//                with its remedy, and every later check is skipped.
// Exits 0 when the checks said what the mode expects.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ble/api/ble_api.h"
#include "check/ble_checks.h"
#include "check/json_report.h"

namespace {

using namespace std::chrono_literals;
using trovalin::check::CheckItem;
using trovalin::check::Outcome;

void Print(const nlohmann::ordered_json& line) {
    std::printf("vm-check: %s\n", line.dump().c_str());
    std::fflush(stdout);
}

class JsonLines final : public trovalin::check::Observer {
public:
    void Started(std::string_view, std::string_view) override {}
    void Progress(std::string_view, double, std::string_view) override {}
    void Finished(const CheckItem& item) override {
        nlohmann::ordered_json line;
        line["id"] = item.id;
        line["outcome"] = trovalin::check::OutcomeName(item.outcome);
        line["detail"] = item.detail;
        if (!item.remedy.empty()) {
            line["remedy"] = item.remedy;
        }
        if (!item.lines.empty()) {
            line["lines"] = item.lines;
        }
        line["data"] = item.data;
        Print(line);
        std::lock_guard lock(mutex);
        items.push_back(item);
    }
    void NotificationReceived(const trovalin::check::NotificationSeen& notification) override {
        nlohmann::ordered_json line;
        line["notification"] = notification.bytes;
        line["meaning"] = notification.meaning;
        line["seconds"] = notification.seconds;
        Print(line);
        std::lock_guard lock(mutex);
        meanings.insert(notification.meaning);
    }
    bool AllThreeSeen() {
        std::lock_guard lock(mutex);
        return meanings.count("fire") && meanings.count("eject magazine") &&
               meanings.count("load magazine");
    }

    std::mutex mutex;
    std::vector<CheckItem> items;
    std::set<std::string> meanings;
};

bool Expect(const char* what, bool holds) {
    std::printf("vm: %s: %s\n", holds ? "done" : "FAILED", what);
    std::fflush(stdout);
    return holds;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode != "pass" && mode != "adapter-off") {
        std::fprintf(stderr, "usage: bluez_vm_check pass | adapter-off\n");
        return 2;
    }
    JsonLines observer;
    trovalin::check::BleCheckOptions options;
    // The accessory's controller has just been switched off and on to advertise again: under
    // software emulation on a loaded machine its first advertisement can take several seconds.
    options.scanTime = 12s;
    options.watch = true;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    options.stopRequested = [&] {
        return observer.AllThreeSeen() || std::chrono::steady_clock::now() > deadline;
    };
    const auto start = std::chrono::steady_clock::now();
    const bool passed =
        trovalin::check::RunBleChecks(trovalin::ble::SystemBluetoothLE(), options, observer);
    std::printf("vm: the checks took %lld s\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count()));

    if (mode == "pass") {
        return Expect("every check passed", passed) &&
                       Expect("fire, eject magazine and load magazine decoded",
                              observer.AllThreeSeen())
                   ? 0
                   : 1;
    }
    bool adapterOff = false;
    bool laterSkipped = !observer.items.empty();
    bool afterAdapter = false;
    for (const CheckItem& item : observer.items) {
        if (item.id == "adapter") {
            adapterOff = item.outcome == Outcome::Failed && item.data.value("state", "") == "off" &&
                         item.remedy.find("bluetoothctl power on") != std::string::npos;
            afterAdapter = true;
        } else if (afterAdapter) {
            laterSkipped = laterSkipped && item.outcome == Outcome::Skipped;
        }
    }
    return Expect("the checks failed", !passed) &&
                   Expect("the adapter is reported switched off, with its remedy", adapterOff) &&
                   Expect("every later check skipped", laterSkipped)
               ? 0
               : 1;
}
