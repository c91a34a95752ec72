/*
 * Listens for advertisements for the scan time and picks the device whose name is exactly the
 * accessory's. The watcher's handlers write to a ScanShared under its mutex, while the checking
 * thread polls it to show progress and to see when to end. After that the watcher is stopped, its
 * handlers are taken back, and a copy of the devices heard is turned into the report. The caller
 * gets an address only when the check passed.
 */
#include "check/ble_scan_step.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ble/accessory/accessory_protocol.h"
#include "check/ble_advice.h"
#include "platform/ascii_case.h"
#include "platform/text.h"

namespace trovalin::check {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the scan's handlers share with the checking thread.
struct ScanShared {
    struct Heard {
        uint64_t address = 0;
        std::string name;  // the last name heard; empty while none
    };
    // Guards both heard and stoppedError, which the handlers write while the checking thread reads
    // them.
    std::mutex mutex;
    std::vector<Heard> heard;  // in the order first heard
    std::optional<int32_t> stoppedError;

    void Add(uint64_t address, std::string name) {
        std::lock_guard lock(mutex);
        // Keeps one entry for each address, however often the device advertises, so the size of
        // heard is the number of devices.
        for (Heard& entry : heard) {
            if (entry.address == address) {
                // An advertisement without a name must not wipe out a name heard earlier: "",
                // "Pistol", "" from one address leaves "Pistol".
                if (!name.empty()) {
                    entry.name = std::move(name);
                }
                return;
            }
        }
        heard.push_back({address, std::move(name)});
    }
};

// The watcher and its handlers, or why it could not start.
struct Listener {
    std::shared_ptr<ble::AdvertisementWatcher> watcher;
    std::optional<ble::EventToken> received;
    std::optional<ble::EventToken> stopped;
    // Empty means that the watcher started; RunScanStep decides by it whether to listen at all.
    std::string error;
};

// How the listening ended, when the watcher started.
struct Listened {
    bool cutShort = false;                // by a stop request
    std::optional<int32_t> platformStop;  // the system stopped the watcher, with this error
};

// The devices heard, as the check reports them.
struct HeardList {
    CheckItem item;
    std::vector<std::string> names;       // quoted, of those with a name
    std::vector<std::string> nearMisses;  // quoted, of those named almost as the pistol
    std::optional<uint64_t> pistol;
};

// A name a person would take for the accessory's although the driver does not: another case,
// or characters around it ("pistol", "Pistol ", "Pistol-2").
bool LooksLikeTheAccessory(const std::string& name) {
    // The exact name is ruled out first, since it contains itself and would otherwise count as a
    // near miss.
    return name != accessory::kNameUtf8 &&
           platform::AsciiLowered(name).find(
               platform::AsciiLowered(std::string(accessory::kNameUtf8))) != std::string::npos;
}

std::string JoinedByCommas(const std::vector<std::string>& parts) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        text += (i == 0 ? "" : ", ") + parts[i];
    }
    return text;
}

Listener StartListening(ble::BluetoothLE& bluetooth, const std::shared_ptr<ScanShared>& shared) {
    // Filled in as the calls succeed, so that after an exception the caller still gets the watcher
    // and the tokens obtained so far and can take them back.
    Listener listener;
    try {
        listener.watcher = bluetooth.CreateAdvertisementWatcher();
        // Active: the local name may come only in the scan response.
        listener.watcher->SetScanningMode(ble::BluetoothLEScanningMode::Active);
        // The handlers hold shared by value as a shared_ptr, so a delivery that comes after the
        // scan step has returned still finds its memory alive.
        listener.received = listener.watcher->AddReceived(
            [shared](ble::AdvertisementWatcher&, const ble::AdvertisementReceivedEventArgs& args) {
                try {
                    shared->Add(args.BluetoothAddress(), platform::Utf16ToUtf8(args.LocalName()));
                } catch (...) {
                    // An advertisement that cannot be read is not heard.
                }
            });
        listener.stopped = listener.watcher->AddStopped(
            [shared](ble::AdvertisementWatcher&, const ble::WatcherStoppedEventArgs& args) {
                // Starts at 1 because ReportHeard takes 0 as a stop without an error; a stop whose
                // error cannot be read thus still counts as one with an error.
                int32_t code = 1;
                try {
                    code = args.Error();
                } catch (...) {
                }
                std::lock_guard lock(shared->mutex);
                shared->stoppedError = code;
            });
        // Started only once both handlers are in place, so that no early advertisement or stop is
        // missed.
        listener.watcher->Start();
    } catch (const ble::PlatformError& caught) {
        listener.error = PlatformErrorText(caught);
    } catch (const std::exception& caught) {
        listener.error = caught.what();
    }
    return listener;
}

// Until the scan time is over, the system stops the watcher or a stop is requested, showing how
// many devices were heard.
Listened Listen(BleCheckContext& context, ScanShared& shared) {
    const std::chrono::milliseconds scanTime = context.options.scanTime;
    const auto start = Clock::now();
    Listened listened;
    while (true) {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        std::size_t count = 0;
        {
            // Held only while the two values are copied. Progress runs outside the lock, so a slow
            // observer does not hold up the handlers.
            std::lock_guard lock(shared.mutex);
            count = shared.heard.size();
            listened.platformStop = shared.stoppedError;
        }
        // After 2500 ms of 5000 this gives 0.5, and a late round is capped at 1.0. A scan time of
        // zero counts as finished and avoids the division.
        const double fraction = scanTime.count() > 0
                                    ? std::min(1.0, static_cast<double>(elapsed.count()) /
                                                        static_cast<double>(scanTime.count()))
                                    : 1.0;
        context.observer.Progress(
            kScanStep.id, fraction,
            std::to_string(count) + (count == 1 ? " device" : " devices") + " heard");
        // Tested before the stop request, so a scan that has run its full time is judged by what
        // it heard even when a stop comes in the same round. Since the progress was shown first, a
        // scan that runs its full time ends at 1.0.
        if (listened.platformStop || elapsed >= scanTime) {
            return listened;
        }
        if (context.StopRequested()) {
            listened.cutShort = true;
            return listened;
        }
        // Short naps let a stop request be noticed within about 100 ms. The last one is cut to
        // what remains: at 4950 ms of 5000 it sleeps 50 ms. The remainder is positive, because the
        // test above has already returned otherwise.
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(100ms, scanTime - elapsed));
    }
}

// Stopped and its handlers taken back; a late delivery only touches what the handlers share.
void StopListening(Listener& listener) {
    // A stop event that this call brings about no longer matters, since Listen has already copied
    // stoppedError. The handlers are taken back in a try of their own, so that a failing Stop does
    // not leave them registered.
    try {
        listener.watcher->Stop();
    } catch (...) {
    }
    try {
        if (listener.received) {
            listener.watcher->RemoveReceived(*listener.received);
        }
        if (listener.stopped) {
            listener.watcher->RemoveStopped(*listener.stopped);
        }
    } catch (...) {
    }
}

HeardList ListHeard(const std::vector<ScanShared::Heard>& heard,
                    std::chrono::milliseconds scanTime) {
    HeardList list;
    list.item.data["seconds"] = static_cast<double>(scanTime.count()) / 1000.0;
    list.item.data["devices"] = nlohmann::ordered_json::array();
    std::size_t unnamed = 0;
    for (const ScanShared::Heard& entry : heard) {
        const bool isPistol = entry.name == accessory::kNameUtf8;
        // When several devices carry the exact name, the first one heard is the one to connect to,
        // although each of them is marked as the pistol in the list.
        if (isPistol && !list.pistol) {
            list.pistol = entry.address;
        }
        nlohmann::ordered_json device;
        device["name"] = entry.name;
        device["address"] = ble::AddressText(entry.address);
        device["pistol"] = isPistol;
        list.item.data["devices"].push_back(std::move(device));
        // A device without a name is already in the data by now; in the lines for the reader it is
        // only counted.
        if (entry.name.empty()) {
            ++unnamed;
            continue;
        }
        list.names.push_back("\"" + entry.name + "\"");
        if (LooksLikeTheAccessory(entry.name)) {
            list.nearMisses.push_back("\"" + entry.name + "\"");
        }
        list.item.lines.push_back(entry.name + "  " + ble::AddressText(entry.address) +
                                  (isPistol ? "  <- the pistol" : ""));
    }
    if (unnamed > 0) {
        list.item.lines.push_back("(and " + std::to_string(unnamed) +
                                  (unnamed == 1 ? " device" : " devices") + " without a name)");
    }
    return list;
}

void ReportNoPistol(BleCheckContext& context, HeardList list) {
    std::string detail =
        "No device named \"Pistol\" was heard in " + Seconds(context.options.scanTime) + ".";
    if (list.names.empty()) {
        detail += " No device with a name was heard at all.";
    } else {
        detail += " Heard: ";
        detail += JoinedByCommas(list.names);
        detail += ".";
    }
    std::string remedy = kReachRemedy;
    if (!list.nearMisses.empty()) {
        detail += " ";
        detail += JoinedByCommas(list.nearMisses);
        detail +=
            " looks like the pistol, but the driver compares the name exactly: it looks for "
            "\"Pistol\", with this case and nothing before or after it.";
        remedy =
            "If that is your pistol, it advertises another name than the driver expects "
            "(\"Pistol\"); the driver will not connect to it. " +
            kReachRemedy;
    }
    context.report.Fail(kScanStep, detail, remedy, std::move(list.item));
}

// The pistol's address when it was heard.
std::optional<uint64_t> ReportHeard(BleCheckContext& context,
                                    const std::vector<ScanShared::Heard>& heard,
                                    std::optional<int32_t> platformStop) {
    HeardList list = ListHeard(heard, context.options.scanTime);
    // A pistol heard before the system ended the scan still passes the check. A stop with error 0
    // is no failure in itself and leaves the verdict to what was heard.
    if (platformStop && *platformStop != 0 && !list.pistol) {
        context.report.Fail(
            kScanStep,
            "The system ended the scan (Bluetooth error " + std::to_string(*platformStop) +
                "): the adapter was switched off or went away.",
            "Check the adapter (run the check again to see its state); " + advice::PowerOn(),
            std::move(list.item));
        return std::nullopt;
    }
    if (list.pistol) {
        const std::string address = ble::AddressText(*list.pistol);
        list.item.data["address"] = address;
        context.report.Pass(kScanStep, "Heard \"Pistol\" at " + address + ".",
                            std::move(list.item));
        return list.pistol;
    }
    ReportNoPistol(context, std::move(list));
    return std::nullopt;
}

}  // namespace

std::optional<uint64_t> RunScanStep(BleCheckContext& context, BleHeld& held) {
    context.report.Start(kScanStep);
    const auto shared = std::make_shared<ScanShared>();
    Listener listener = StartListening(context.bluetooth, shared);
    Listened listened;
    if (listener.error.empty()) {
        listened = Listen(context, *shared);
    }
    // The watcher can exist although the start failed, for instance when Start threw after the
    // handlers were added, so this does not depend on the error. held then keeps it until the
    // clean-up.
    if (listener.watcher) {
        StopListening(listener);
        held.watcher = listener.watcher;
    }
    if (!listener.error.empty()) {
        context.report.Fail(
            kScanStep, "The scan could not start: " + listener.error,
            "Check the adapter (run the check again to see its state); " + advice::PowerOn());
        return std::nullopt;
    }
    // A requested stop ends the check without a verdict, even when the pistol had already been
    // heard.
    if (listened.cutShort) {
        context.report.Stopped(kScanStep);
        return std::nullopt;
    }
    std::vector<ScanShared::Heard> heard;
    {
        // A late delivery may still add to the list, so it is copied under the lock and the report
        // works on the copy.
        std::lock_guard lock(shared->mutex);
        heard = shared->heard;
    }
    return ReportHeard(context, heard, listened.platformStop);
}

}  // namespace trovalin::check
