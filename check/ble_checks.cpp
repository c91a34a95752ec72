#include "check/ble_checks.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ble/accessory/accessory_protocol.h"
#include "ble/api/ble_api.h"
#include "check/ble_advice.h"
#include "platform/ascii_case.h"
#include "platform/text.h"

namespace trovalin::check {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ble::GattCommunicationStatus;

struct Step {
    const char* id;
    const char* title;
};

constexpr Step kService{"bluetooth_service", "Bluetooth service"};
constexpr Step kAdapter{"adapter", "Bluetooth adapter"};
constexpr Step kScan{"scan", "Scan for the pistol"};
constexpr Step kConnect{"connect", "Connection to the pistol"};
constexpr Step kGattService{"service", "The pistol's service"};
constexpr Step kCharacteristic{"characteristic", "The pistol's button characteristic"};
constexpr Step kSubscribe{"subscribe", "Subscription to the buttons"};
constexpr Step kNotifications{"notifications", "Buttons"};

// 0000fff0-0000-1000-8000-00805f9b34fb, as BlueZ and most tools write a UUID.
std::string UuidText(const ble::Guid& guid) {
    std::string text = platform::Utf16ToUtf8(platform::FormatGuid(guid));
    if (text.size() == 38) {
        text = text.substr(1, 36);
    }
    return platform::AsciiLowered(std::move(text));
}

// A name a person would take for the accessory's although the driver does not: another case,
// or characters around it ("pistol", "Pistol ", "Pistol-2").
bool LooksLikeTheAccessory(const std::string& name) {
    return name != accessory::kNameUtf8 &&
           platform::AsciiLowered(name).find(
               platform::AsciiLowered(std::string(accessory::kNameUtf8))) != std::string::npos;
}

// The error's text, with its code where the code tells more than the text: not the generic failure
// (E_FAIL) a backend reports with a text of its own, such as BlueZ's "cannot connect to the bus".
std::string PlatformErrorText(const ble::PlatformError& error) {
    std::string text = error.what();
    if (error.code() == ble::kErrorFail && !text.empty()) {
        return text;
    }
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(error.code()));
    return text + " (error " + code + ")";
}

// Reports the checks in order and, after a failure or a stop, the remaining ones as skipped.
class Report {
public:
    explicit Report(Observer& observer) : observer_(observer) {}

    bool Blocked() const { return failed_ || stopped_; }
    void Start(const Step& step) { observer_.Started(step.id, step.title); }
    void Pass(const Step& step, std::string detail, CheckItem item = {}) {
        Finish(step, Outcome::Passed, std::move(detail), {}, std::move(item));
    }
    void Fail(const Step& step, std::string detail, std::string remedy, CheckItem item = {}) {
        failed_ = true;
        Finish(step, Outcome::Failed, std::move(detail), std::move(remedy), std::move(item));
    }
    // A stop request ended the check before it could tell.
    void Stopped(const Step& step) {
        stopped_ = true;
        Finish(step, Outcome::Skipped, "Stopped before the check was done.", {}, {});
    }
    void SkipRest(std::initializer_list<Step> steps) {
        for (const Step& step : steps) {
            observer_.Started(step.id, step.title);
            Finish(step, Outcome::Skipped,
                   failed_ ? "Not checked: an earlier check failed." : "Not checked: stopped.", {},
                   {});
        }
    }
    bool AllPassed() const { return !failed_ && !stopped_; }

private:
    void Finish(const Step& step, Outcome outcome, std::string detail, std::string remedy,
                CheckItem item) {
        item.id = step.id;
        item.title = step.title;
        item.outcome = outcome;
        item.detail = std::move(detail);
        item.remedy = std::move(remedy);
        observer_.Finished(item);
    }

    Observer& observer_;
    bool failed_ = false;
    bool stopped_ = false;
};

// How a guarded blocking call ended when it did not return.
enum class Cut { None, TimedOut, Stopped };

// Bounds one blocking operation of the backend, which has no time-out of its own: a watchdog
// thread interrupts the backend once the time-out passes or a stop is requested, which ends the
// call with PlatformError(kErrorAborted); the backend is resumed afterwards.
class Watchdog {
public:
    Watchdog(ble::BluetoothLE& bluetooth, std::chrono::milliseconds timeout,
             std::function<bool()> stopRequested)
        : bluetooth_(bluetooth) {
        thread_ = std::thread([this, timeout, stop = std::move(stopRequested)] {
            const auto deadline = Clock::now() + timeout;
            std::unique_lock lock(mutex_);
            while (!done_) {
                Cut cut = Cut::None;
                if (Clock::now() >= deadline) {
                    cut = Cut::TimedOut;
                } else if (stop && stop()) {
                    cut = Cut::Stopped;
                }
                if (cut != Cut::None) {
                    cut_ = cut;
                    bluetooth_.Interrupt();
                    return;
                }
                changed_.wait_for(lock, 50ms);
            }
        });
    }
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
        if (cut_ != Cut::None) {
            bluetooth_.Resume();
        }
    }
    // Why the call was ended; valid once the call has returned or thrown.
    Cut cut() {
        std::lock_guard lock(mutex_);
        return cut_;
    }

private:
    ble::BluetoothLE& bluetooth_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    Cut cut_ = Cut::None;
    std::thread thread_;
};

// The outcome of a guarded call: its value, or why there is none.
template <typename T>
struct Guarded {
    std::optional<T> value;
    Cut cut = Cut::None;
    std::string error;  // a platform error, when neither a value nor a cut
};

template <typename F>
auto Guard(ble::BluetoothLE& bluetooth, std::chrono::milliseconds timeout,
           const std::function<bool()>& stop, F&& call) -> Guarded<decltype(call())> {
    Guarded<decltype(call())> out;
    Watchdog watchdog(bluetooth, timeout, stop);
    try {
        out.value.emplace(call());
    } catch (const ble::PlatformError& error) {
        out.cut = watchdog.cut();
        out.error = PlatformErrorText(error);
    } catch (const std::exception& error) {
        out.cut = watchdog.cut();
        out.error = error.what();
    }
    if (out.value) {
        out.cut = Cut::None;
    }
    return out;
}

// How often the connection is tried before the check says the pistol did not answer.
constexpr int kConnectAttempts = 3;

// "2nd", "3rd": the ordinals the connection's attempts are counted with.
std::string Ordinal(int number) {
    switch (number) {
        case 1:
            return "1st";
        case 2:
            return "2nd";
        case 3:
            return "3rd";
        default:
            return std::to_string(number) + "th";
    }
}

std::string Seconds(std::chrono::milliseconds duration) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", static_cast<double>(duration.count()) / 1000.0);
    return text;
}

// What the scan's handlers share with the checking thread.
struct ScanShared {
    struct Heard {
        uint64_t address = 0;
        std::string name;  // the last name heard; empty while none
    };
    std::mutex mutex;
    std::vector<Heard> heard;  // in the order first heard
    std::optional<int32_t> stoppedError;

    void Add(uint64_t address, std::string name) {
        std::lock_guard lock(mutex);
        for (Heard& entry : heard) {
            if (entry.address == address) {
                if (!name.empty()) {
                    entry.name = std::move(name);
                }
                return;
            }
        }
        heard.push_back({address, std::move(name)});
    }
};

// What the value-changed handler shares with the checking thread.
struct NotificationShared {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<std::vector<uint8_t>> queue;
    bool disconnected = false;
};

const char* StatusText(GattCommunicationStatus status) {
    switch (status) {
        case GattCommunicationStatus::Success:
            return "Success";
        case GattCommunicationStatus::Unreachable:
            return "Unreachable";
        case GattCommunicationStatus::ProtocolError:
            return "ProtocolError";
        case GattCommunicationStatus::AccessDenied:
            return "AccessDenied";
    }
    return "unknown status";
}

const std::string kReachRemedy =
    "Switch the pistol on, bring it close to the computer, and make sure it is not connected to "
    "another device (a phone, another computer): disconnect it there or switch that device's "
    "Bluetooth off. Then run the check again.";

class BleCheckRun {
public:
    BleCheckRun(ble::BluetoothLE& bluetooth, const BleCheckOptions& options, Observer& observer)
        : bluetooth_(bluetooth), options_(options), observer_(observer), report_(observer) {}

    bool Run() {
        bluetooth_.Resume();
        CheckService();
        if (!report_.Blocked()) {
            Scan();
        } else {
            report_.SkipRest({kScan});
        }
        if (!report_.Blocked()) {
            Connect();
        } else {
            report_.SkipRest({kConnect, kGattService, kCharacteristic, kSubscribe});
            SkipWatch();
        }
        CleanUp();
        return report_.AllPassed();
    }

private:
    bool StopRequested() const { return options_.stopRequested && options_.stopRequested(); }

    void CheckService() {
        report_.Start(kService);
        ble::AdapterState state;
        std::string apartmentError;
        try {
            bluetooth_.EnterApartment();
            // Asking may wait on the platform (the Windows Runtime) without a time-out of its own.
            state = Guard(bluetooth_, options_.operationTimeout, options_.stopRequested, [&] {
                        return bluetooth_.DefaultAdapter();
                    }).value.value_or(ble::AdapterState{});
        } catch (const ble::PlatformError& error) {
            apartmentError = PlatformErrorText(error);
        } catch (const std::exception& error) {
            apartmentError = error.what();
        }
        if (!apartmentError.empty() ||
            state.availability == ble::AdapterAvailability::ServiceUnavailable) {
            std::string detail = advice::ServiceName() + " does not answer.";
            if (!apartmentError.empty()) {
                detail += " " + apartmentError;
            }
            CheckItem item;
            item.data["available"] = false;
            report_.Fail(kService, detail, advice::StartService(), std::move(item));
            report_.SkipRest({kAdapter});
            return;
        }
        CheckItem serviceItem;
        serviceItem.data["available"] = true;
        report_.Pass(kService, advice::ServiceName() + " answers.", std::move(serviceItem));

        report_.Start(kAdapter);
        CheckItem item;
        const std::string name = platform::Utf16ToUtf8(state.name);
        std::string adapter = name.empty() ? "The adapter" : "Adapter " + name;
        if (state.address != 0) {
            adapter += " (" + ble::AddressText(state.address) + ")";
            item.data["address"] = ble::AddressText(state.address);
        }
        if (!name.empty()) {
            item.data["name"] = name;
        }
        switch (state.availability) {
            case ble::AdapterAvailability::NoAdapter:
                item.data["state"] = "absent";
                report_.Fail(kAdapter, "There is no Bluetooth adapter.", advice::ConnectAdapter(),
                             std::move(item));
                break;
            case ble::AdapterAvailability::Off:
                item.data["state"] = "off";
                report_.Fail(kAdapter, adapter + " is switched off.", advice::PowerOn(),
                             std::move(item));
                break;
            case ble::AdapterAvailability::Blocked:
                item.data["state"] = "blocked";
                report_.Fail(kAdapter,
                             adapter + " is blocked (a radio switch, rfkill or airplane mode).",
                             advice::Unblock(), std::move(item));
                break;
            case ble::AdapterAvailability::On:
            case ble::AdapterAvailability::ServiceUnavailable:
                item.data["state"] = "on";
                report_.Pass(kAdapter, adapter + " is on.", std::move(item));
                break;
        }
    }

    void Scan() {
        report_.Start(kScan);
        auto shared = std::make_shared<ScanShared>();
        std::shared_ptr<ble::AdvertisementWatcher> watcher;
        std::optional<ble::EventToken> received;
        std::optional<ble::EventToken> stopped;
        std::string error;
        try {
            watcher = bluetooth_.CreateAdvertisementWatcher();
            // Active: the local name may come only in the scan response.
            watcher->SetScanningMode(ble::BluetoothLEScanningMode::Active);
            received = watcher->AddReceived([shared](
                                                ble::AdvertisementWatcher&,
                                                const ble::AdvertisementReceivedEventArgs& args) {
                try {
                    shared->Add(args.BluetoothAddress(), platform::Utf16ToUtf8(args.LocalName()));
                } catch (...) {
                    // An advertisement that cannot be read is not heard.
                }
            });
            stopped = watcher->AddStopped(
                [shared](ble::AdvertisementWatcher&, const ble::WatcherStoppedEventArgs& args) {
                    int32_t code = 1;
                    try {
                        code = args.Error();
                    } catch (...) {
                    }
                    std::lock_guard lock(shared->mutex);
                    shared->stoppedError = code;
                });
            watcher->Start();
        } catch (const ble::PlatformError& caught) {
            error = PlatformErrorText(caught);
        } catch (const std::exception& caught) {
            error = caught.what();
        }

        const auto start = Clock::now();
        bool cutShort = false;
        std::optional<int32_t> platformStop;
        while (error.empty()) {
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
            std::size_t count = 0;
            {
                std::lock_guard lock(shared->mutex);
                count = shared->heard.size();
                platformStop = shared->stoppedError;
            }
            const double fraction =
                options_.scanTime.count() > 0
                    ? std::min(1.0, static_cast<double>(elapsed.count()) /
                                        static_cast<double>(options_.scanTime.count()))
                    : 1.0;
            observer_.Progress(
                kScan.id, fraction,
                std::to_string(count) + (count == 1 ? " device" : " devices") + " heard");
            if (platformStop || elapsed >= options_.scanTime) {
                break;
            }
            if (StopRequested()) {
                cutShort = true;
                break;
            }
            std::this_thread::sleep_for(
                std::min<std::chrono::milliseconds>(100ms, options_.scanTime - elapsed));
        }
        // Stopped and its handlers taken back; a late delivery only touches `shared`.
        if (watcher) {
            try {
                watcher->Stop();
            } catch (...) {
            }
            try {
                if (received) {
                    watcher->RemoveReceived(*received);
                }
                if (stopped) {
                    watcher->RemoveStopped(*stopped);
                }
            } catch (...) {
            }
            watcher_ = watcher;
        }
        if (!error.empty()) {
            report_.Fail(
                kScan, "The scan could not start: " + error,
                "Check the adapter (run the check again to see its state); " + advice::PowerOn());
            return;
        }
        if (cutShort) {
            report_.Stopped(kScan);
            return;
        }

        std::vector<ScanShared::Heard> heard;
        {
            std::lock_guard lock(shared->mutex);
            heard = shared->heard;
        }
        CheckItem item;
        item.data["seconds"] = static_cast<double>(options_.scanTime.count()) / 1000.0;
        item.data["devices"] = nlohmann::ordered_json::array();
        std::vector<std::string> names;
        std::vector<std::string> nearMisses;
        std::size_t unnamed = 0;
        for (const ScanShared::Heard& entry : heard) {
            const bool isPistol = entry.name == accessory::kNameUtf8;
            if (isPistol && !pistol_) {
                pistol_ = entry.address;
            }
            nlohmann::ordered_json device;
            device["name"] = entry.name;
            device["address"] = ble::AddressText(entry.address);
            device["pistol"] = isPistol;
            item.data["devices"].push_back(std::move(device));
            if (entry.name.empty()) {
                ++unnamed;
                continue;
            }
            names.push_back("\"" + entry.name + "\"");
            if (LooksLikeTheAccessory(entry.name)) {
                nearMisses.push_back("\"" + entry.name + "\"");
            }
            item.lines.push_back(entry.name + "  " + ble::AddressText(entry.address) +
                                 (isPistol ? "  <- the pistol" : ""));
        }
        if (unnamed > 0) {
            item.lines.push_back("(and " + std::to_string(unnamed) +
                                 (unnamed == 1 ? " device" : " devices") + " without a name)");
        }
        if (platformStop && *platformStop != 0 && !pistol_) {
            report_.Fail(
                kScan,
                "The system ended the scan (Bluetooth error " + std::to_string(*platformStop) +
                    "): the adapter was switched off or went away.",
                "Check the adapter (run the check again to see its state); " + advice::PowerOn(),
                std::move(item));
            return;
        }
        if (pistol_) {
            item.data["address"] = ble::AddressText(*pistol_);
            report_.Pass(kScan, "Heard \"Pistol\" at " + ble::AddressText(*pistol_) + ".",
                         std::move(item));
            return;
        }
        std::string detail =
            "No device named \"Pistol\" was heard in " + Seconds(options_.scanTime) + ".";
        if (names.empty()) {
            detail += " No device with a name was heard at all.";
        } else {
            detail += " Heard: ";
            for (std::size_t i = 0; i < names.size(); ++i) {
                detail += (i == 0 ? "" : ", ") + names[i];
            }
            detail += ".";
        }
        std::string remedy = kReachRemedy;
        if (!nearMisses.empty()) {
            detail += " ";
            for (std::size_t i = 0; i < nearMisses.size(); ++i) {
                detail += (i == 0 ? "" : ", ") + nearMisses[i];
            }
            detail +=
                " looks like the pistol, but the driver compares the name exactly: it looks for "
                "\"Pistol\", with this case and nothing before or after it.";
            remedy =
                "If that is your pistol, it advertises another name than the driver expects "
                "(\"Pistol\"); the driver will not connect to it. " +
                kReachRemedy;
        }
        report_.Fail(kScan, detail, remedy, std::move(item));
    }

    void Connect() {
        const std::string address = ble::AddressText(*pistol_);
        report_.Start(kConnect);
        const auto opened = Guard(bluetooth_, options_.operationTimeout, options_.stopRequested,
                                  [&] { return bluetooth_.FromBluetoothAddress(*pistol_); });
        if (!ReportCut(kConnect, opened.cut, "Opening the device")) {
            return SkipAfter(kConnect);
        }
        if (!opened.value) {
            report_.Fail(kConnect,
                         "The system could not open the device " + address + ": " + opened.error,
                         advice::ForgetDevice());
            return SkipAfter(kConnect);
        }
        device_ = *opened.value;
        if (!device_) {
            report_.Fail(kConnect,
                         "The system has no device for " + address + " although the scan heard it.",
                         advice::ForgetDevice());
            return SkipAfter(kConnect);
        }
        try {
            const std::shared_ptr<NotificationShared> notifications = notifications_;
            statusToken_ = device_->AddConnectionStatusChanged([notifications](
                                                                   ble::BluetoothLEDevice& sender) {
                try {
                    if (sender.ConnectionStatus() == ble::BluetoothConnectionStatus::Disconnected) {
                        std::lock_guard lock(notifications->mutex);
                        notifications->disconnected = true;
                        notifications->arrived.notify_all();
                    }
                } catch (...) {
                    // A closed device: the checks are over.
                }
            });
        } catch (...) {
            // Only the watch uses it, to tell a lost link.
        }
        // A link can fail on its own while it is being made (BlueZ's le-connection-abort, a
        // link lost during service discovery): the driver then simply tries again, and so does
        // the check, before it tells the person the pistol did not answer.
        int attempts = 0;
        auto services = ConnectOnce();
        ++attempts;
        while (services.value && services.value->status == GattCommunicationStatus::Unreachable &&
               attempts < kConnectAttempts && !StopRequested()) {
            services = ConnectOnce();
            ++attempts;
        }
        if (!ReportCut(kConnect, services.cut, "The connection")) {
            return SkipAfter(kConnect);
        }
        if (!services.value) {
            report_.Fail(kConnect, "Connecting to " + address + " failed: " + services.error,
                         kReachRemedy);
            return SkipAfter(kConnect);
        }
        const GattCommunicationStatus status = services.value->status;
        if (status == GattCommunicationStatus::Unreachable) {
            CheckItem unanswered;
            unanswered.data["attempts"] = attempts;
            report_.Fail(kConnect,
                         "The pistol at " + address +
                             " did not answer the connection (Unreachable)" +
                             (attempts > 1 ? " in " + std::to_string(attempts) + " attempts."
                                           : std::string(".")),
                         kReachRemedy, std::move(unanswered));
            return SkipAfter(kConnect);
        }
        if (status != GattCommunicationStatus::Success) {
            report_.Fail(kConnect,
                         std::string("The pistol at ") + address +
                             " refused to list its services (" + StatusText(status) + ").",
                         advice::ForgetDevice());
            return SkipAfter(kConnect);
        }
        CheckItem connected;
        connected.data["address"] = address;
        connected.data["attempts"] = attempts;
        report_.Pass(kConnect,
                     "Connected to " + address +
                         (attempts > 1 ? " at the " + Ordinal(attempts) + " attempt." : "."),
                     std::move(connected));

        report_.Start(kGattService);
        std::shared_ptr<ble::GattDeviceService> service;
        CheckItem serviceItem;
        serviceItem.data["services"] = nlohmann::ordered_json::array();
        std::string serviceError;
        try {
            for (const auto& candidate : services.value->services) {
                const ble::Guid uuid = candidate->Uuid();
                serviceItem.data["services"].push_back(UuidText(uuid));
                serviceItem.lines.push_back(UuidText(uuid));
                if (uuid == accessory::kServiceUuid && !service) {
                    service = candidate;
                }
            }
        } catch (const ble::PlatformError& error) {
            serviceError = PlatformErrorText(error);
        }
        if (!serviceError.empty()) {
            report_.Fail(kGattService, "The services could not be read: " + serviceError,
                         advice::ForgetDevice(), std::move(serviceItem));
            return SkipAfter(kGattService);
        }
        if (!service) {
            report_.Fail(kGattService,
                         "The device named \"Pistol\" at " + address + " has no service " +
                             UuidText(accessory::kServiceUuid) + ": wrong device? Its services " +
                             "are listed below.",
                         "Another device may be advertising the name \"Pistol\". Switch it off "
                         "and run the check again with only the pistol switched on.",
                         std::move(serviceItem));
            return SkipAfter(kGattService);
        }
        report_.Pass(kGattService, "Found service " + UuidText(accessory::kServiceUuid) + ".",
                     std::move(serviceItem));

        report_.Start(kCharacteristic);
        const auto characteristics =
            Guard(bluetooth_, options_.operationTimeout, options_.stopRequested,
                  [&] { return service->GetCharacteristics(); });
        if (!ReportCut(kCharacteristic, characteristics.cut, "Listing the characteristics")) {
            return SkipAfter(kCharacteristic);
        }
        if (!characteristics.value ||
            characteristics.value->status != GattCommunicationStatus::Success) {
            report_.Fail(
                kCharacteristic,
                "The characteristics of the service could not be listed: " +
                    (characteristics.value ? std::string(StatusText(characteristics.value->status))
                                           : characteristics.error) +
                    ".",
                kReachRemedy);
            return SkipAfter(kCharacteristic);
        }
        CheckItem characteristicItem;
        characteristicItem.data["characteristics"] = nlohmann::ordered_json::array();
        try {
            for (const auto& candidate : characteristics.value->characteristics) {
                const ble::Guid uuid = candidate->Uuid();
                characteristicItem.data["characteristics"].push_back(UuidText(uuid));
                characteristicItem.lines.push_back(UuidText(uuid));
                if (uuid == accessory::kCharacteristicUuid && !characteristic_) {
                    characteristic_ = candidate;
                }
            }
        } catch (const ble::PlatformError&) {
        }
        if (!characteristic_) {
            report_.Fail(kCharacteristic,
                         "The service has no characteristic " +
                             UuidText(accessory::kCharacteristicUuid) +
                             ": wrong device? Its characteristics are listed below.",
                         "Another device may be advertising the name \"Pistol\". Switch it off "
                         "and run the check again with only the pistol switched on.",
                         std::move(characteristicItem));
            return SkipAfter(kCharacteristic);
        }
        report_.Pass(kCharacteristic,
                     "Found characteristic " + UuidText(accessory::kCharacteristicUuid) + ".",
                     std::move(characteristicItem));

        Subscribe();
    }

    // One attempt at the connection: the services listed, which makes the link.
    Guarded<ble::GattDeviceServicesResult> ConnectOnce() {
        return Guard(bluetooth_, options_.operationTimeout, options_.stopRequested,
                     [&] { return device_->GetGattServices(); });
    }

    void Subscribe() {
        report_.Start(kSubscribe);
        try {
            const std::shared_ptr<NotificationShared> notifications = notifications_;
            // In place before the subscription, so that the first notification finds it.
            valueToken_ = characteristic_->AddValueChanged(
                [notifications](ble::GattCharacteristic&,
                                const ble::GattValueChangedEventArgs& args) {
                    try {
                        std::vector<uint8_t> value = args.CharacteristicValue();
                        std::lock_guard lock(notifications->mutex);
                        notifications->queue.push_back(std::move(value));
                        notifications->arrived.notify_all();
                    } catch (...) {
                        // The value could not be read: this notification is lost.
                    }
                });
        } catch (const ble::PlatformError& error) {
            report_.Fail(kSubscribe,
                         "The notifications could not be received: " + PlatformErrorText(error),
                         advice::ForgetDevice());
            return SkipWatch();
        }
        const auto written =
            Guard(bluetooth_, options_.operationTimeout, options_.stopRequested, [&] {
                return characteristic_->WriteClientCharacteristicConfigurationDescriptor(
                    ble::GattClientCharacteristicConfigurationDescriptorValue::Notify);
            });
        if (!ReportCut(kSubscribe, written.cut, "The subscription")) {
            return SkipWatch();
        }
        if (!written.value) {
            report_.Fail(kSubscribe, "The subscription failed: " + written.error, kReachRemedy);
            return SkipWatch();
        }
        switch (*written.value) {
            case GattCommunicationStatus::Success:
                subscribed_ = true;
                subscribedAt_ = Clock::now();
                report_.Pass(kSubscribe, "Subscribed to the pistol's notifications.");
                return Watch();
            case GattCommunicationStatus::AccessDenied:
                report_.Fail(kSubscribe,
                             "The system refused the subscription (AccessDenied): the pistol "
                             "asks for pairing or encryption, or another program holds it.",
                             "The pistol does not need pairing: " + advice::ForgetDevice() +
                                 " Close other programs that use it.");
                break;
            case GattCommunicationStatus::ProtocolError:
                report_.Fail(kSubscribe,
                             "The pistol refused the subscription (ProtocolError): it did not "
                             "accept the write of its notification setting.",
                             "Switch the pistol off and on and run the check again; if it still "
                             "refuses, this may not be the pistol the driver is made for.");
                break;
            case GattCommunicationStatus::Unreachable:
                report_.Fail(kSubscribe,
                             "The pistol did not answer the subscription (Unreachable): the "
                             "link was lost.",
                             kReachRemedy);
                break;
        }
        SkipWatch();
    }

    void Watch() {
        if (!options_.watch) {
            return;
        }
        report_.Start(kNotifications);
        int count = 0;
        bool lost = false;
        std::unique_lock lock(notifications_->mutex);
        while (true) {
            while (!notifications_->queue.empty()) {
                std::vector<uint8_t> value = std::move(notifications_->queue.front());
                notifications_->queue.pop_front();
                lock.unlock();
                NotificationSeen seen;
                seen.seconds = std::chrono::duration<double>(Clock::now() - subscribedAt_).count();
                seen.meaning = std::string(accessory::Meaning(accessory::Decode(value)));
                seen.bytes = std::move(value);
                observer_.NotificationReceived(seen);
                ++count;
                lock.lock();
            }
            if (notifications_->disconnected) {
                lost = true;
                break;
            }
            lock.unlock();
            const bool stop = StopRequested();
            lock.lock();
            if (stop && notifications_->queue.empty()) {
                break;
            }
            notifications_->arrived.wait_for(lock, 50ms);
        }
        lock.unlock();
        CheckItem item;
        item.data["received"] = count;
        if (lost) {
            report_.Fail(kNotifications,
                         "The connection to the pistol was lost after " + std::to_string(count) +
                             " notification" + (count == 1 ? "" : "s") + ".",
                         kReachRemedy, std::move(item));
            return;
        }
        report_.Pass(
            kNotifications,
            std::to_string(count) + " notification" + (count == 1 ? "" : "s") + " received.",
            std::move(item));
    }

    void SkipWatch() {
        if (options_.watch) {
            report_.SkipRest({kNotifications});
        }
    }

    // Reports a call that was cut short; false when it was.
    bool ReportCut(const Step& step, Cut cut, const std::string& what) {
        switch (cut) {
            case Cut::None:
                return true;
            case Cut::TimedOut:
                report_.Fail(
                    step,
                    what + " got no answer within " + Seconds(options_.operationTimeout) + ".",
                    kReachRemedy);
                return false;
            case Cut::Stopped:
                report_.Stopped(step);
                return false;
        }
        return false;
    }

    void SkipAfter(const Step& step) {
        static constexpr Step kAfterScan[] = {kConnect, kGattService, kCharacteristic, kSubscribe};
        bool after = false;
        for (const Step& next : kAfterScan) {
            if (after) {
                report_.SkipRest({next});
            }
            after = after || std::string_view(next.id) == step.id;
        }
        SkipWatch();
    }

    // Leaves the platform as it was: the subscription ended, the handlers taken back, the device
    // closed, the watcher stopped. Only a time-out bounds these calls, not a stop request.
    void CleanUp() {
        if (characteristic_) {
            if (subscribed_) {
                Guard(bluetooth_, 5s, {}, [&] {
                    return characteristic_->WriteClientCharacteristicConfigurationDescriptor(
                        ble::GattClientCharacteristicConfigurationDescriptorValue::None);
                });
            }
            if (valueToken_) {
                try {
                    characteristic_->RemoveValueChanged(*valueToken_);
                } catch (...) {
                }
            }
        }
        characteristic_.reset();
        if (device_) {
            try {
                if (statusToken_) {
                    device_->RemoveConnectionStatusChanged(*statusToken_);
                }
            } catch (...) {
            }
            try {
                device_->Close();
            } catch (...) {
            }
        }
        device_.reset();
        watcher_.reset();
    }

    ble::BluetoothLE& bluetooth_;
    const BleCheckOptions& options_;
    Observer& observer_;
    Report report_;
    std::optional<uint64_t> pistol_;
    std::shared_ptr<ble::AdvertisementWatcher> watcher_;
    std::shared_ptr<ble::BluetoothLEDevice> device_;
    std::shared_ptr<ble::GattCharacteristic> characteristic_;
    std::optional<ble::EventToken> statusToken_;
    std::optional<ble::EventToken> valueToken_;
    const std::shared_ptr<NotificationShared> notifications_ =
        std::make_shared<NotificationShared>();
    bool subscribed_ = false;
    Clock::time_point subscribedAt_;
};

}  // namespace

bool RunBleChecks(ble::BluetoothLE& bluetooth, const BleCheckOptions& options, Observer& observer) {
    return BleCheckRun(bluetooth, options, observer).Run();
}

}  // namespace trovalin::check
