// The driver's BLE session with its BlueZ backend, at its production pace, inside the QEMU guest
// that run-vm-test boots: it must find the accessory on the other emulated controller, subscribe,
// see notifications reach the three latches, find and subscribe again after the accessory dropped
// the link, lose the link when that controller is powered off, scan again, start scanning again by
// itself after its own controller was powered off and on while it scanned, and subscribe again once
// the accessory is back. Prints its progress and the session's lines; exits 0 when every step
// happened in time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ble/api/ble_api.h"
#include "driver/driver_log_lines.h"
#include "driver/driver_state.h"
#include "driver/session/ble_session.h"
#include "sim/host/driver_host.h"

namespace log_text = trovalin::log_text;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool CountReaches(const sim::DriverHost& host, const std::string& line, std::ptrdiff_t count,
                  std::chrono::seconds timeout) {
    return host.WaitFor(
        [&](const std::vector<sim::HostCall>& calls) {
            return std::count_if(calls.begin(), calls.end(), [&](const sim::HostCall& call) {
                       return call.kind == sim::CallKind::Log && call.text == line;
                   }) >= count;
        },
        timeout);
}

// Whether each of the three latches is set (and taken, as a frame would) within the time.
bool AllLatchesSet(std::chrono::seconds timeout) {
    bool fire = false;
    bool eject = false;
    bool load = false;
    const Clock::time_point deadline = Clock::now() + timeout;
    while (!(fire && eject && load) && Clock::now() < deadline) {
        fire = fireEvent.exchange(false) || fire;
        eject = ejectMagEvent.exchange(false) || eject;
        load = loadMagEvent.exchange(false) || load;
        std::this_thread::sleep_for(10ms);
    }
    return fire && eject && load;
}

std::ptrdiff_t CountOf(const sim::DriverHost& host, const std::string& line) {
    const std::vector<std::string> lines = host.LogLines();
    return std::count(lines.begin(), lines.end(), line);
}

// Whether bluetoothd reports the controller discovering.
bool Discovering(int index) {
    const std::string command =
        "dbus-send --system --print-reply --dest=org.bluez /org/bluez/hci" + std::to_string(index) +
        " org.freedesktop.DBus.Properties.Get string:org.bluez.Adapter1 string:Discovering"
        " 2>/dev/null | grep -q 'boolean true'";
    return std::system(command.c_str()) == 0;
}

template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::seconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// Powers the controller on; under emulation its first command can time out, so it is asked again
// until btmgmt reports it powered.
bool PowerOn(int index) {
    const std::string command =
        "for attempt in 1 2 3 4 5 6 7 8 9 10; do btmgmt --index " + std::to_string(index) +
        " power on >/dev/null 2>&1; btmgmt --index " + std::to_string(index) +
        " info 2>/dev/null | grep -q 'current settings: powered' && exit 0; sleep 1; done; exit 1";
    return std::system(command.c_str()) == 0;
}

// The accessory's controller ends its link to the session's, as an accessory going out of reach
// for a moment does.
bool AccessoryDropsTheLink() {
    return std::system(
               "address=$(btmgmt --index 1 con 2>/dev/null | awk 'NR == 1 { print $1 }') &&"
               " [ -n \"$address\" ] && btmgmt --index 1 disconnect -t 1 \"$address\""
               " >/dev/null") == 0;
}

bool Step(const char* what, bool done) {
    std::printf("vm: %s: %s\n", done ? "done" : "FAILED", what);
    std::fflush(stdout);
    return done;
}

bool Run(const sim::DriverHost& host) {
    std::ptrdiff_t stopped = 0;
    const auto powerOffHci0 = [&] {
        stopped = CountOf(host, log_text::kWatcherStopped);
        return std::system("btmgmt --index 0 power off >/dev/null") == 0;
    };
    return Step("found, connected and subscribed",
                CountReaches(host, log_text::kDeviceConnected, 1, 120s)) &&
           Step("notifications reached the three latches", AllLatchesSet(30s)) &&
           // The accessory advertises again at once; the session must hear it with the scan it
           // starts after the loss.
           Step("the accessory dropped the link", AccessoryDropsTheLink()) &&
           Step("link loss seen", CountReaches(host, log_text::kConnectionLost, 1, 60s)) &&
           Step("found, connected and subscribed after the drop",
                CountReaches(host, log_text::kDeviceConnected, 2, 120s)) &&
           Step("notifications reached the three latches after the drop", AllLatchesSet(30s)) &&
           Step("hci1 powered off", std::system("btmgmt --index 1 power off >/dev/null") == 0) &&
           Step("link loss seen again", CountReaches(host, log_text::kConnectionLost, 2, 60s)) &&
           Step("scanning again", CountReaches(host, log_text::kWatcherStarting, 3, 30s)) &&
           // The session's own adapter goes away while it scans: bluetoothd ends the discovery
           // (and forgets who asked for it), and only the session starting its watcher again
           // makes hci0 discover once it is back.
           Step("the session scans with hci0", WaitUntil([] { return Discovering(0); }, 60s)) &&
           Step("hci0 powered off while scanning", powerOffHci0()) &&
           Step("the watcher stopped by the platform",
                CountReaches(host, log_text::kWatcherStopped, stopped + 1, 60s)) &&
           Step("hci0 no longer discovering", WaitUntil([] { return !Discovering(0); }, 30s)) &&
           Step("hci0 powered on", PowerOn(0)) &&
           Step("the session scans with hci0 again, by itself",
                WaitUntil([] { return Discovering(0); }, 60s)) &&
           Step("hci1 powered on", PowerOn(1)) &&
           Step("found, connected and subscribed again",
                CountReaches(host, log_text::kDeviceConnected, 3, 120s)) &&
           Step("notifications reached the three latches again", AllLatchesSet(30s));
}

}  // namespace

int main() {
    sim::DriverHost host;
    if (vr::InitServerDriverContext(host.Context()) != vr::VRInitError_None) {
        return 2;
    }
    bleRunning.store(true);
    trovalin::SteadyPacer pacer;
    std::thread session(
        [&] { trovalin::RunBleSession(trovalin::ble::SystemBluetoothLE(), pacer); });
    const Clock::time_point start = Clock::now();
    const bool passed = Run(host);
    bleRunning.store(false);
    session.join();
    std::printf(
        "vm: the session's lines (%lld s):\n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count()));
    // Each line with the seconds since the session started, to tell a slow step from a lost one.
    for (const sim::HostCall& call : host.Calls()) {
        if (call.kind == sim::CallKind::Log) {
            std::printf("  %6.1f %s\n", std::chrono::duration<double>(call.time - start).count(),
                        call.text.c_str());
        }
    }
    std::fflush(stdout);
    vr::CleanupDriverContext();
    return passed ? 0 : 1;
}
