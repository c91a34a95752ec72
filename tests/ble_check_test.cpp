// The check program's Bluetooth side, fault by fault, on every backend the build can run: the
// simulated radio, BlueZ against a mock bluetoothd on a private bus (Linux), and the Windows
// Runtime backend over fake runtime objects in front of the radio. Each fault is set up once,
// against the air it happens in (tests/support/ble_air.h), and must give the same diagnosis on
// every backend: which check fails, and what its detail and remedy tell the person.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ble/accessory/accessory_protocol.h"
#include "check/ble_checks.h"
#include "sim/pistol/pistol_peripheral.h"
#include "sim/radio/sim_radio.h"
#include "tests/support/ble_air.h"
#include "tests/support/pistol_lines.h"

namespace {

using namespace std::chrono_literals;
using namespace test_support;
using test_support::pistol_lines::kPistolAddress;
using trovalin::accessory::Packet;
using trovalin::check::CheckItem;
using trovalin::check::NotificationSeen;
using trovalin::check::Outcome;

const std::vector<std::string> kOrder = {"bluetooth_service", "adapter",      "scan",
                                         "connect",           "service",      "characteristic",
                                         "subscribe",         "notifications"};

// Collects what the checks report; scripts the air as the checks reach it: the devices in range
// are heard once the scan runs, and the accessory sends `packets` once the checks watch it.
class Recorder final : public trovalin::check::Observer {
public:
    Recorder(Air& air, const std::vector<Bytes>& packets) : air_(air), packets_(packets) {}

    void Started(std::string_view id, std::string_view) override {
        started.emplace_back(id);
        if (id == "notifications") {
            for (const Bytes& packet : packets_) {
                air_.Notify(packet);
            }
        }
    }
    void Progress(std::string_view id, double fraction, std::string_view) override {
        EXPECT_EQ(id, "scan");
        EXPECT_GE(fraction, 0.0);
        EXPECT_LE(fraction, 1.0);
        if (!heard_) {
            heard_ = true;
            air_.Hear();
        }
        ++progress;
    }
    void Finished(const CheckItem& item) override {
        EXPECT_EQ(started.empty() ? "" : started.back(), item.id) << "finished before started";
        items.push_back(item);
    }
    void NotificationReceived(const NotificationSeen& notification) override {
        std::lock_guard lock(mutex_);
        notifications.push_back(notification);
    }
    std::size_t NotificationCount() {
        std::lock_guard lock(mutex_);
        return notifications.size();
    }

    const CheckItem* Item(const std::string& id) const {
        for (const CheckItem& item : items) {
            if (item.id == id) {
                return &item;
            }
        }
        return nullptr;
    }

    std::vector<std::string> started;
    std::vector<CheckItem> items;
    std::vector<NotificationSeen> notifications;
    int progress = 0;

private:
    Air& air_;
    const std::vector<Bytes>& packets_;
    bool heard_ = false;
    std::mutex mutex_;
};

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

struct Fault {
    const char* name;
    std::function<void(Air&)> arrange;
    // The check that fails; empty: none does.
    std::string failing;
    // Words its detail, remedy and lines must contain.
    std::vector<std::string> detail;
    std::vector<std::string> remedy;
    std::vector<std::string> lines;
    // What the accessory sends once the checks watch its notifications.
    std::vector<Bytes> packets = {};
};

const Device kPhone{"Phone", 0xAABBCC000001, Gatt::Accessory};
const Device kNearMiss{"pistol ", 0xAABBCC000002, Gatt::Accessory};
const Device kPistol{};

const Fault kFaults[] = {
    {"NoBluetoothService",
     [](Air& air) { air.StackLeaves(); },
     "bluetooth_service",
     {"does not answer"},
     {"start"},
     {}},
    {"NoAdapter",
     [](Air& air) { air.RemoveAdapter(); },
     "adapter",
     {"no Bluetooth adapter"},
     {"Plug in a Bluetooth adapter"},
     {}},
    {"AdapterOff",
     [](Air& air) { air.RadioOff(); },
     "adapter",
     {"switched off"},
     {"Bluetooth on", "power on"},
     {}},
    {"AdapterBlocked",
     [](Air& air) { air.Block(); },
     "adapter",
     {"blocked"},
     {"airplane mode", "rfkill unblock bluetooth"},
     {}},
    {"OnlyOtherNamesHeard",
     [](Air& air) {
         air.Place(kPhone);
         air.Place(kNearMiss);
     },
     "scan",
     {"No device named \"Pistol\"", "\"Phone\"", "\"pistol \" looks like the pistol",
      "compares the name exactly"},
     {"Switch the pistol on", "not connected to another device"},
     {"Phone  AA:BB:CC:00:00:01", "pistol   AA:BB:CC:00:00:02"}},
    {"NothingHeard",
     [](Air&) {},
     "scan",
     {"No device with a name was heard"},
     {"Switch the pistol on"},
     {}},
    {"ServiceMissing",
     [](Air& air) { air.Place({.gatt = Gatt::NoService}); },
     "service",
     {"no service 0000fff0-0000-1000-8000-00805f9b34fb", "wrong device?"},
     {"Another device may be advertising"},
     {"0000180f-0000-1000-8000-00805f9b34fb"}},
    {"SubscriptionRefused",
     [](Air& air) { air.Place({.gatt = Gatt::RefusesNotifications}); },
     "subscribe",
     {"ProtocolError", "refused"},
     {"Switch the pistol off and on"},
     {}},
    {"SubscriptionDenied",
     [](Air& air) { air.Place({.gatt = Gatt::DeniesNotifications}); },
     "subscribe",
     {"AccessDenied", "pairing"},
     {"does not need pairing"},
     {}},
    {"PassingWithTheButtonsDecoded",
     [](Air& air) {
         air.Place(kPhone);
         air.Place(kPistol);
     },
     "",
     {},
     {},
     {"Pistol  11:22:33:44:55:66  <- the pistol", "Phone  AA:BB:CC:00:00:01"},
     // The three packets, and one the accessory does not send.
     {PacketBytes(Packet::Fire),
      PacketBytes(Packet::EjectMagazine),
      PacketBytes(Packet::LoadMagazine),
      {0x5C, 0x02, 0x5D}}},
};

class BleChecks : public ::testing::TestWithParam<std::tuple<Backend, int>> {
protected:
    void SetUp() override {
        std::string error;
        air_ = OpenAir(std::get<0>(GetParam()), error);
        ASSERT_TRUE(air_) << error;
    }
    void TearDown() override { air_.reset(); }

    std::unique_ptr<Air> air_;
};

TEST_P(BleChecks, EachFaultGivesItsDiagnosis) {
    const Fault& fault = kFaults[std::get<1>(GetParam())];
    fault.arrange(*air_);

    Recorder recorder(*air_, fault.packets);
    trovalin::check::BleCheckOptions options;
    options.scanTime = 800ms;
    options.watch = true;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    const std::size_t expected = fault.packets.size();
    options.stopRequested = [&] {
        return (expected > 0 && recorder.NotificationCount() >= expected) ||
               std::chrono::steady_clock::now() > deadline;
    };
    const bool passed = trovalin::check::RunBleChecks(air_->Central(), options, recorder);
    EXPECT_EQ(passed, fault.failing.empty());

    // Every check is reported once, in order; the one that fails is the first not passed, and
    // every later one is skipped.
    ASSERT_EQ(recorder.items.size(), kOrder.size());
    bool failedYet = false;
    for (std::size_t i = 0; i < kOrder.size(); ++i) {
        const CheckItem& item = recorder.items[i];
        EXPECT_EQ(item.id, kOrder[i]);
        EXPECT_FALSE(item.title.empty());
        const Outcome expectedOutcome = item.id == fault.failing ? Outcome::Failed
                                        : failedYet              ? Outcome::Skipped
                                                                 : Outcome::Passed;
        EXPECT_EQ(item.outcome, expectedOutcome) << item.id << ": " << item.detail;
        EXPECT_EQ(item.remedy.empty(), item.outcome != Outcome::Failed) << item.id;
        failedYet = failedYet || item.id == fault.failing;
    }

    const CheckItem* shown =
        recorder.Item(fault.failing.empty() ? std::string("scan") : fault.failing);
    ASSERT_NE(shown, nullptr);
    for (const std::string& words : fault.detail) {
        EXPECT_NE(shown->detail.find(words), std::string::npos)
            << "detail: " << shown->detail << "\nlacks: " << words;
    }
    // One of the remedy's phrasings (they differ by platform) is there.
    if (!fault.remedy.empty()) {
        EXPECT_TRUE(std::any_of(
            fault.remedy.begin(), fault.remedy.end(),
            [&](const auto& words) { return shown->remedy.find(words) != std::string::npos; }))
            << "remedy: " << shown->remedy;
    }
    const std::string lines = Joined(shown->lines);
    for (const std::string& line : fault.lines) {
        EXPECT_NE(lines.find(line), std::string::npos) << "lines:\n" << lines << "lack: " << line;
    }

    if (fault.failing.empty()) {
        ASSERT_EQ(recorder.notifications.size(), 4u);
        const std::vector<std::string> meanings = {"fire", "eject magazine", "load magazine", ""};
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(recorder.notifications[i].bytes, fault.packets[i]);
            EXPECT_EQ(recorder.notifications[i].meaning, meanings[i]);
            EXPECT_GE(recorder.notifications[i].seconds, 0.0);
        }
        EXPECT_EQ(recorder.Item("scan")->data["address"], "11:22:33:44:55:66");
        EXPECT_EQ(recorder.Item("notifications")->data["received"], 4);
        EXPECT_GT(recorder.progress, 0);
    }
    // Whatever happened, the platform is left as it was found.
    air_->CheckReleased();
}

std::vector<std::tuple<Backend, int>> AllParams() {
    std::vector<std::tuple<Backend, int>> params;
    for (Backend backend : Backends()) {
        for (int i = 0; i < static_cast<int>(std::size(kFaults)); ++i) {
            params.emplace_back(backend, i);
        }
    }
    return params;
}

std::string ParamName(const ::testing::TestParamInfo<std::tuple<Backend, int>>& info) {
    return std::string(BackendName(std::get<0>(info.param))) + "_" +
           kFaults[std::get<1>(info.param)].name;
}

INSTANTIATE_TEST_SUITE_P(Faults, BleChecks, ::testing::ValuesIn(AllParams()), ParamName);

// A platform that never answers: each blocking step ends at its time-out, or at once on a stop
// request, and the checks still give everything back.
// An observer for the checks on the radio: the pistol advertises whenever the scan reports
// progress, and every finished check is kept.
struct HearOnScan final : trovalin::check::Observer {
    void Started(std::string_view, std::string_view) override {}
    void Progress(std::string_view, double, std::string_view) override {
        sim::Radio::Get().Advertise(kPistolAddress);
    }
    void Finished(const CheckItem& item) override { items.push_back(item); }
    void NotificationReceived(const NotificationSeen&) override {}
    std::vector<CheckItem> items;
};

// A link can fail on its own while it is being made (a real radio's le-connection-abort, an
// emulated controller under load): the connection is tried up to three times before the check
// says the pistol did not answer, and a later attempt that succeeds passes the check.
TEST(BleChecksOnTheRadio, AConnectionIsTriedUpToThreeTimes) {
    struct Case {
        const char* name;
        int failures;
        Outcome connect;
        const char* detail;
    };
    const Case cases[] = {
        {"the first attempt fails", 1, Outcome::Passed,
         "Connected to 11:22:33:44:55:66 at the 2nd attempt."},
        {"two attempts fail", 2, Outcome::Passed,
         "Connected to 11:22:33:44:55:66 at the 3rd attempt."},
        {"every attempt fails", 3, Outcome::Failed,
         "The pistol at 11:22:33:44:55:66 did not answer the connection (Unreachable) in 3 "
         "attempts."},
    };
    sim::Radio& radio = sim::Radio::Get();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        radio.Reset();
        radio.AddPeripheral(sim::PistolPeripheral(kPistolAddress));
        // The first call refused, and each of the next failures - 1 calls refused by the hook of
        // the call before it (a hook runs once, after its call).
        radio.RefuseNext(sim::Operation::GetGattServices);
        for (int i = 1; i < c.failures; ++i) {
            radio.During(sim::Operation::GetGattServices,
                         [] { sim::Radio::Get().RefuseNext(sim::Operation::GetGattServices); });
        }
        HearOnScan observer;
        trovalin::check::BleCheckOptions options;
        options.scanTime = 300ms;
        trovalin::check::RunBleChecks(radio.Central(), options, observer);

        ASSERT_GE(observer.items.size(), 4u);
        const CheckItem& connect = observer.items[3];
        EXPECT_EQ(connect.id, "connect");
        EXPECT_EQ(connect.outcome, c.connect);
        EXPECT_EQ(connect.detail, c.detail);
        EXPECT_EQ(connect.data.value("attempts", 0), std::min(c.failures + 1, 3));
        if (c.connect == Outcome::Passed) {
            EXPECT_EQ(observer.items.at(6).outcome, Outcome::Passed);  // subscribed
        }
        ASSERT_TRUE(radio.WaitUntilIdle());
        EXPECT_EQ(radio.LiveRegistrations(), 0);
    }
    radio.Reset();
}

TEST(BleChecksOnTheRadio, AnOperationThatNeverCompletesEndsAtItsTimeOutOrAtAStop) {
    sim::Radio& radio = sim::Radio::Get();
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stop requested" : "time-out");
        radio.Reset();
        radio.AddPeripheral(sim::PistolPeripheral(kPistolAddress));
        radio.Hold(sim::Operation::GetGattServices);

        std::atomic<bool> stopNow{false};
        HearOnScan observer;
        trovalin::check::BleCheckOptions options;
        options.scanTime = 300ms;
        options.operationTimeout = stop ? 60s : 300ms;
        options.stopRequested = [&] { return stopNow.load(); };
        std::thread stopper;
        if (stop) {
            stopper = std::thread([&] {
                ASSERT_TRUE(radio.WaitForHeld(sim::Operation::GetGattServices, 10s));
                stopNow.store(true);
            });
        }
        EXPECT_FALSE(trovalin::check::RunBleChecks(radio.Central(), options, observer));
        if (stopper.joinable()) {
            stopper.join();
        }

        ASSERT_EQ(observer.items.size(), 7u);
        const CheckItem& connect = observer.items[3];
        EXPECT_EQ(connect.id, "connect");
        if (stop) {
            EXPECT_EQ(connect.outcome, Outcome::Skipped);
            EXPECT_NE(connect.detail.find("Stopped"), std::string::npos) << connect.detail;
        } else {
            EXPECT_EQ(connect.outcome, Outcome::Failed);
            EXPECT_NE(connect.detail.find("no answer within 0.3 s"), std::string::npos)
                << connect.detail;
        }
        for (std::size_t i = 4; i < observer.items.size(); ++i) {
            EXPECT_EQ(observer.items[i].outcome, Outcome::Skipped);
        }
        // The backend is usable again: the interruption that ended the wait was taken back.
        radio.Release(sim::Operation::GetGattServices);
        ASSERT_TRUE(radio.WaitUntilIdle());
        auto device = radio.Central().FromBluetoothAddress(kPistolAddress);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->GetGattServices().status,
                  trovalin::ble::GattCommunicationStatus::Success);
        device->Close();
        EXPECT_EQ(radio.LiveRegistrations(), 0);
        EXPECT_FALSE(radio.AnyWatcherStarted());
    }
    radio.Reset();
}

}  // namespace
