// The BlueZ backend on its own, against a mock bluetoothd on a private bus: what it asks bluetoothd
// for, what it reports, and how bluetoothd's answers and errors become events, statuses and
// thrown platform errors. The texts it parses come first; they need no bus.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ble/backends/bluez/bluez_backend.h"
#include "ble/backends/bluez/bluez_text.h"
#include "tests/bluez/mock_bluez.h"
#include "tests/support/eventually.h"
#include "tests/support/pistol_lines.h"

namespace {

using namespace std::chrono_literals;
using namespace trovalin::ble;
using Bytes = std::vector<uint8_t>;

namespace accessory = trovalin::accessory;
namespace pistol_lines = test_support::pistol_lines;
using accessory::kCharacteristicUuid;
using accessory::kServiceUuid;
using pistol_lines::kBluezAddressText;
using pistol_lines::kPistolAddress;

// Both parsers return an optional, so a rejected text has to give nullopt and not a half-read
// number. The two are easy to confuse at zero: 00:00:00:00:00:00 is a well-formed address and must
// give 0, not nullopt.
TEST(BluezText, AddressesAndUuidsAreParsedExactlyOrRejected) {
    struct AddressCase {
        const char* text;
        std::optional<uint64_t> address;
    };
    // The six pairs are read with the first as the highest byte, so C0:FF:EE:00:00:01 becomes
    // 0xC0FFEE000001. The row with 000 and a lone 1 has the right 17 characters and five colons,
    // but its digits are in the wrong places; checking length and colon count alone would let it
    // pass.
    const AddressCase addresses[] = {
        {"C0:FF:EE:00:00:01", 0xC0FFEE000001},
        {"c0:ff:ee:00:00:01", 0xC0FFEE000001},
        {"00:00:00:00:00:00", 0},
        {"FF:FF:FF:FF:FF:FF", 0xFFFFFFFFFFFF},
        {"C0:FF:EE:00:00", std::nullopt},
        {"C0:FF:EE:00:00:01:02", std::nullopt},
        {"C0-FF-EE-00-00-01", std::nullopt},
        {"C0:FF:EE:00:00:0G", std::nullopt},
        {"C0:FF:EE:000:00:1", std::nullopt},
        {" C0:FF:EE:00:00:01", std::nullopt},
        {"", std::nullopt},
    };
    for (const AddressCase& c : addresses) {
        EXPECT_EQ(bluez::ParseAddress(c.text), c.address) << c.text;
    }

    EXPECT_EQ(bluez::ParseUuid("0000fff0-0000-1000-8000-00805f9b34fb"), kServiceUuid);
    EXPECT_EQ(bluez::ParseUuid("0000FFF1-0000-1000-8000-00805F9B34FB"), kCharacteristicUuid);
    // All bytes differ here, so a swapped field or byte order would show. The first three groups
    // become the numbers 0x12345678, 0x9abc and 0xdef0; the last two, 0123 and 456789abcdef, fill
    // the eight-byte array in the order they are written.
    const Guid mixed{0x12345678, 0x9abc, 0xdef0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
    EXPECT_EQ(bluez::ParseUuid("12345678-9abc-def0-0123-456789abcdef"), mixed);
    // In turn: no dashes, one digit short (35 characters), one too many (37), an underscore where
    // a dash belongs, a letter that is no hex digit, and the short form, which is not expanded.
    for (const char* bad :
         {"0000fff000001000800000805f9b34fb", "0000fff0-0000-1000-8000-00805f9b34f",
          "0000fff0-0000-1000-8000-00805f9b34fbb", "0000fff0_0000-1000-8000-00805f9b34fb",
          "0000fffg-0000-1000-8000-00805f9b34fb", "fff0"}) {
        EXPECT_EQ(bluez::ParseUuid(bad), std::nullopt) << bad;
    }
}

// What the handlers saw. Handlers hold it shared: they may be called late.
struct Seen {
    struct Heard {
        std::u16string name;
        uint64_t address;
        // Compares name and address together, so whole lists can be checked with one EXPECT_EQ,
        // which also fixes the order and the number of reports.
        bool operator==(const Heard&) const = default;
    };
    // Guards the four lists below: handlers append under it while the test takes from them.
    std::mutex mutex;
    std::vector<Heard> heard;
    std::vector<int32_t> stops;
    std::vector<BluetoothConnectionStatus> statuses;
    std::vector<Bytes> values;

    // Empties the list as it reads it, so each check sees only what arrived since the last one.
    // The list must belong to this same object, since this object's mutex is the one locked. T
    // must not be deduced from anything else, so callers simply pass the member.
    template <typename T>
    std::vector<T> Take(std::vector<T>& list) {
        std::lock_guard lock(mutex);
        std::vector<T> taken;
        taken.swap(list);
        return taken;
    }
};

// Gives each test its own bus, mock and backend. The tests follow one pattern: change something in
// the mock, call Settle so that the resulting events have reached the handlers, then Take them
// from seen_. Checking without Settle is deliberate where a call must have finished its work
// before it returned.
class BluezBackend : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        mock_ = test_support::MockBluez::Start(error);
        // A fatal failure here skips the test body but still runs TearDown, which is why TearDown
        // tests bluez_ before using it.
        ASSERT_NE(mock_, nullptr) << error;
        Open();
    }
    void TearDown() override {
        if (bluez_) {
            // Checked for every test that got a backend, and before the reset, because the count
            // is kept by the backend itself.
            EXPECT_EQ(bluez_->EscapedHandlerErrors(), 0);
        }
        // The backend goes first, while its bus still exists; the other way round it would meet
        // the loss of bluetoothd during its own teardown.
        bluez_.reset();
        mock_.reset();
    }
    // Needs a started mock for the bus address. A test that wants other time limits calls it
    // again: the new backend is built first, then replaces the one SetUp opened, so such a call
    // belongs before any device or watcher is made.
    void Open(bluez::Timeouts timeouts = {}) {
        bluez::Options options;
        options.busAddress = mock_->BusAddress();
        options.timeouts = timeouts;
        bluez_ = std::make_unique<bluez::BluezBluetoothLE>(options);
    }
    // A time-out is recorded as a failure, but the ASSERT returns only from this helper, so the
    // calling test goes on to its own checks.
    void Settle() { ASSERT_TRUE(bluez_->Settle(10s)); }

    // Both handlers are added before Start, because a scan can report something at once: a device
    // that is already connected is heard without any new advertisement.
    std::shared_ptr<AdvertisementWatcher> StartedWatcher() {
        auto watcher = bluez_->CreateAdvertisementWatcher();
        watcher->AddReceived(
            [seen = seen_](AdvertisementWatcher&, const AdvertisementReceivedEventArgs& args) {
                std::lock_guard lock(seen->mutex);
                seen->heard.push_back({args.LocalName(), args.BluetoothAddress()});
            });
        watcher->AddStopped(
            [seen = seen_](AdvertisementWatcher&, const WatcherStoppedEventArgs& a) {
                std::lock_guard lock(seen->mutex);
                seen->stops.push_back(a.Error());
            });
        watcher->Start();
        return watcher;
    }
    // Returns null, with no handler added, when the backend does not know the address. Each call
    // makes an object with its own handler, so two open objects on one link record two Connected
    // entries in seen_.
    std::shared_ptr<BluetoothLEDevice> Device(uint64_t address = kPistolAddress) {
        auto device = bluez_->FromBluetoothAddress(address);
        if (device) {
            device->AddConnectionStatusChanged([seen = seen_](BluetoothLEDevice& sender) {
                std::lock_guard lock(seen->mutex);
                // The status is read from the sender while the handler runs, so this also checks
                // that the object already reports the new state when its event is delivered.
                seen->statuses.push_back(sender.ConnectionStatus());
            });
        }
        return device;
    }
    // The accessory's notification characteristic, with a handler, not yet subscribed.
    std::shared_ptr<GattCharacteristic> Characteristic(BluetoothLEDevice& device) {
        // This is the step that connects; no test asks for a connection separately. It therefore
        // also leaves a Connected entry in the statuses when the device was not connected yet.
        const GattDeviceServicesResult services = device.GetGattServices();
        EXPECT_EQ(services.status, GattCommunicationStatus::Success);
        for (const auto& service : services.services) {
            // The service has to be matched as well as the characteristic, because the same
            // characteristic UUID can exist under another service.
            if (service->Uuid() != kServiceUuid) {
                continue;
            }
            for (const auto& characteristic : service->GetCharacteristics().characteristics) {
                if (characteristic->Uuid() == kCharacteristicUuid) {
                    characteristic->AddValueChanged(
                        [seen = seen_](GattCharacteristic&, const GattValueChangedEventArgs& a) {
                            std::lock_guard lock(seen->mutex);
                            seen->values.push_back(a.CharacteristicValue());
                        });
                    return characteristic;
                }
            }
        }
        // ADD_FAILURE does not leave the function, so a null follows; callers that go on to
        // dereference the result have to check it first.
        ADD_FAILURE() << "no fff1 under fff0";
        return nullptr;
    }
    // The backend turns this descriptor write into StartNotify on the characteristic's object, and
    // the answer to that call into the returned status; the error table further down scripts
    // exactly that call.
    static GattCommunicationStatus Subscribe(GattCharacteristic& characteristic) {
        return characteristic.WriteClientCharacteristicConfigurationDescriptor(
            GattClientCharacteristicConfigurationDescriptorValue::Notify);
    }
    // Returns the object path of the accessory on hci0, which the tests then use to script
    // failures, read recorded calls and look up properties. The options are the mock's JSON.
    std::string Pistol(const std::string& options = "") {
        return mock_->AddLeDevice(kBluezAddressText, pistol_lines::kName, options);
    }

    std::unique_ptr<test_support::MockBluez> mock_;
    std::unique_ptr<bluez::BluezBluetoothLE> bluez_;
    std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

TEST_F(BluezBackend, TheWatcherScansForLeDevicesAndReportsEachObservationByNameOnly) {
    auto watcher = StartedWatcher();
    // Read without Settle: both the filter and StartDiscovery must have reached bluetoothd by the
    // time Start returns.
    const auto filters = mock_->Calls("/org/bluez/hci0", "SetDiscoveryFilter");
    ASSERT_EQ(filters.size(), 1u);
    const auto filter = filters[0].at(0).get<test_support::DBusValue::Dict>();
    // The exact size matters, since any further entry, such as a UUID or signal strength limit,
    // would narrow what the scan hears.
    EXPECT_EQ(filter.size(), 2u);
    EXPECT_EQ(filter.at("Transport").get<std::string>(), "le");
    EXPECT_TRUE(filter.at("DuplicateData").get<bool>());
    EXPECT_EQ(mock_->Calls("/org/bluez/hci0", "StartDiscovery").size(), 1u);

    struct Case {
        const char* address;
        const char* name;
        const char* options;
        std::optional<Seen::Heard> heard;
    };
    // The second row has a lower-case address and a UTF-8 name: the two bytes c3 b6 are one
    // character, so seven bytes must become six UTF-16 units ending in U+00F6 and l.
    const Case cases[] = {
        {"A0:00:00:00:00:01", "Other", "", Seen::Heard{u"Other", 0xA00000000001}},
        {"a0:00:00:00:00:02", "Pist\xc3\xb6l", "", Seen::Heard{u"Pist\u00f6l", 0xA00000000002}},
        // Without a Name, the Alias (here what the name would be) is never used.
        {"A0:00:00:00:00:03", "", R"({"alias": "Pistol"})", Seen::Heard{u"", 0xA00000000003}},
        // A malformed address is not guessed at: the device is not reported.
        {"A0:00:00:00:00", "Pistol", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const std::string device = mock_->AddLeDevice(c.address, c.name, c.options);
        Settle();
        auto heard = seen_->Take(seen_->heard);
        if (!c.heard) {
            EXPECT_TRUE(heard.empty());
            continue;
        }
        // Adding the device already counts as one observation, so exactly one report is due before
        // anything is advertised again.
        EXPECT_EQ(heard, std::vector<Seen::Heard>{*c.heard});
        // Heard again, unchanged but for the signal strength: one report each time.
        mock_->Advertise(device, -70);
        mock_->Advertise(device, -71);
        Settle();
        // The two advertisements come without a Settle between them and must still give two
        // reports, not one merged from both.
        EXPECT_EQ(seen_->Take(seen_->heard), (std::vector<Seen::Heard>{*c.heard, *c.heard}));
    }

    watcher->Stop();
    // The second Stop must do nothing: below, one stop event and one StopDiscovery are expected
    // for the two calls. The event carries 0 for a stop that was asked for, where the loss of the
    // adapter gives 1.
    watcher->Stop();
    Settle();
    EXPECT_EQ(seen_->Take(seen_->stops), std::vector<int32_t>{0});
    EXPECT_EQ(mock_->Calls("/org/bluez/hci0", "StopDiscovery").size(), 1u);
    mock_->AddLeDevice("A0:00:00:00:00:09", "Late", "");
    Settle();
    EXPECT_TRUE(seen_->Take(seen_->heard).empty()) << "a stopped watcher hears nothing";
}

// Both devices exist before Start, so neither appears as a new object during the scan and only
// their connected state tells them apart. The expected list holds the accessory alone, so an extra
// report of the idle device would fail the test too.
TEST_F(BluezBackend, AConnectedDeviceKnownBeforeTheScanIsReportedAtOnce) {
    mock_->AddLeDevice("A0:00:00:00:00:01", "Idle", "");
    Pistol(R"({"connected": true})");
    auto watcher = StartedWatcher();
    Settle();
    EXPECT_EQ(seen_->Take(seen_->heard),
              (std::vector<Seen::Heard>{{std::u16string(accessory::kName), kPistolAddress}}))
        << "a connected device no longer advertises; an idle one is reported when heard";
}

TEST_F(BluezBackend, TheWatcherStopsWithAnErrorWhenTheAdapterOrBluetoothdGoesAway) {
    struct Case {
        const char* name;
        std::function<void()> leave;
        std::function<void()> back;
    };
    // Each way of leaving is seen differently: the adapter stays but is off, its object
    // disappears, or bluetoothd itself leaves the bus. One watcher goes through all three in turn,
    // so each round also proves that it recovered from the one before.
    const Case cases[] = {
        {"powered off", [&] { mock_->SetPowered("hci0", false); },
         [&] { mock_->SetPowered("hci0", true); }},
        {"adapter removed", [&] { mock_->RemoveAdapter("hci0"); },
         [&] { mock_->AddAdapter("hci0"); }},
        {"bluetoothd gone", [&] { ASSERT_TRUE(mock_->StopBluez()); },
         [&] {
             std::string error;
             ASSERT_TRUE(mock_->StartBluez(error)) << error;
         }},
    };
    auto watcher = StartedWatcher();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.leave();
        Settle();
        // Exactly one stop each time, even when bluetoothd goes and takes its adapter with it.
        EXPECT_EQ(seen_->Take(seen_->stops), std::vector<int32_t>{1});
        EXPECT_THROW(watcher->Start(), PlatformError) << "no powered adapter";
        c.back();
        // There is no Settle after the adapter returns, so Start has to find it powered by itself
        // and not depend on an event that was handled earlier.
        watcher->Start();
        const std::string pistol = Pistol();
        Settle();
        EXPECT_EQ(seen_->Take(seen_->heard).size(), 1u) << "started again, it hears again";
        // Removed so that the next round adds it afresh and again expects a single report.
        mock_->RemoveLeDevice(pistol);
    }
}

TEST_F(BluezBackend, EachLossOfTheLinkIsOneDisconnected) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> lose;
        std::function<void()> restore;
    };
    const Case cases[] = {
        {"link drop, then the device removed",
         [&](const std::string& device) {
             // Two signs of the same loss follow each other closely, first the link going down and
             // then the object going away. Only the first may produce an event.
             mock_->DropConnection(device);
             mock_->RemoveLeDevice(device);
         },
         [] {}},
        {"device removed", [&](const std::string& device) { mock_->RemoveLeDevice(device); },
         [] {}},
        {"adapter removed", [&](const std::string&) { mock_->RemoveAdapter("hci0"); },
         [&] { mock_->AddAdapter("hci0"); }},
        {"bluetoothd gone", [&](const std::string&) { ASSERT_TRUE(mock_->StopBluez()); },
         [&] {
             std::string error;
             ASSERT_TRUE(mock_->StartBluez(error)) << error;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Pistol();
        auto device = Device();
        ASSERT_NE(device, nullptr);
        // Making the object does not connect; the link comes up with GetGattServices on the next
        // line.
        EXPECT_EQ(device->ConnectionStatus(), BluetoothConnectionStatus::Disconnected);
        EXPECT_EQ(device->GetGattServices().status, GattCommunicationStatus::Success);
        EXPECT_EQ(seen_->Take(seen_->statuses),
                  std::vector<BluetoothConnectionStatus>{BluetoothConnectionStatus::Connected})
            << "delivered before GetGattServices returned";
        c.lose(path);
        Settle();
        EXPECT_EQ(seen_->Take(seen_->statuses),
                  std::vector<BluetoothConnectionStatus>{BluetoothConnectionStatus::Disconnected});
        EXPECT_EQ(device->ConnectionStatus(), BluetoothConnectionStatus::Disconnected);
        EXPECT_EQ(device->Name(), accessory::kName) << "the name outlives the device object";
        // In every case the device's object is gone from bluetoothd by now, and asking again gives
        // a status, not an exception. For the same reason the next round can add the accessory
        // again without removing it first.
        EXPECT_EQ(device->GetGattServices().status, GattCommunicationStatus::Unreachable);
        device->Close();
        c.restore();
    }
}

TEST_F(BluezBackend, GattObjectsAreFoundByParentAndUuidOnceServicesAreResolved) {
    // fff1 exists twice: only the one under fff0 is fff0's, whatever the paths look like.
    const std::string path = Pistol(R"({"gatt": [
        {"uuid": "0000180f-0000-1000-8000-00805f9b34fb",
         "characteristics": [{"uuid": "0000fff1-0000-1000-8000-00805f9b34fb"}]},
        {"uuid": "0000fff0-0000-1000-8000-00805f9b34fb",
         "characteristics": [{"uuid": "0000fff2-0000-1000-8000-00805f9b34fb"},
                             {"uuid": "0000fff1-0000-1000-8000-00805f9b34fb"}]}]})");
    // The same device connects twice, the second time with its objects exported late, and both
    // rounds must give the same tree.
    for (const char* mode : {"", "late-export"}) {
        SCOPED_TRACE(mode);
        mock_->SetConnectMode(path, mode);
        auto device = Device();
        const GattDeviceServicesResult services = device->GetGattServices();
        ASSERT_EQ(services.status, GattCommunicationStatus::Success);
        ASSERT_EQ(services.services.size(), 2u);
        EXPECT_EQ(services.services[0]->Uuid().data1, 0x180fu);
        EXPECT_EQ(services.services[1]->Uuid(), kServiceUuid);
        const GattCharacteristicsResult characteristics =
            services.services[1]->GetCharacteristics();
        ASSERT_EQ(characteristics.status, GattCommunicationStatus::Success);
        ASSERT_EQ(characteristics.characteristics.size(), 2u);
        EXPECT_EQ(characteristics.characteristics[0]->Uuid().data1, 0xfff2u);
        EXPECT_EQ(characteristics.characteristics[1]->Uuid(), kCharacteristicUuid);
        // Three characteristics exist in all and must split as one here and two under fff0.
        // Matching by UUID alone would mix the two fff1 entries.
        EXPECT_EQ(services.services[0]->GetCharacteristics().characteristics.size(), 1u);
        device->Close();
        // The next connection finds the objects exported already, as bluetoothd's cache keeps
        // them: it still waits for ServicesResolved.
    }
    // One Connect for each round: the Close at the end of the first really ended the link, and
    // neither round asked twice.
    EXPECT_EQ(mock_->Calls(path, "Connect").size(), 2u);
}

TEST_F(BluezBackend, AConnectionThatDoesNotCompleteInTimeIsCancelled) {
    bluez::Timeouts timeouts;
    // Short limits keep the test quick. The scripted Connect answer takes 1.0 s, more than three
    // times the 300 ms allowed, so the limit is always reached first.
    timeouts.connect = 300ms;
    timeouts.servicesResolved = 300ms;
    // Replaces the backend SetUp opened, which has the default limits.
    Open(timeouts);
    const std::string path = Pistol();
    struct Case {
        const char* name;
        std::function<void()> script;
    };
    const Case cases[] = {
        {"Connect unanswered", [&] { mock_->Fail(path, "Connect", "", "", 1.0); }},
        {"services never resolved", [&] { mock_->SetConnectMode(path, "no-resolve"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.script();
        auto device = Device();
        // The mock's record grows over the whole test, so the count is taken just before the
        // attempt and compared with itself plus one.
        const std::size_t disconnects = mock_->Calls(path, "Disconnect").size();
        EXPECT_EQ(device->GetGattServices().status, GattCommunicationStatus::Unreachable);
        Settle();
        EXPECT_EQ(mock_->Calls(path, "Disconnect").size(), disconnects + 1)
            << "Disconnect gives the half-made connection up";
        EXPECT_FALSE(mock_->BoolProperty(path, "org.bluez.Device1", "Connected"));
        device->Close();
        mock_->SetConnectMode(path, "");
    }
}

TEST_F(BluezBackend, BluetoothdErrorsBecomeStatusesOrPlatformErrors) {
    struct Case {
        const char* method;
        const char* error;
        std::optional<GattCommunicationStatus> status;  // none: thrown
    };
    // The same error can mean different things for different calls: org.bluez.Error.Failed is
    // Unreachable from Connect but ProtocolError from StartNotify. InProgress from StartNotify
    // counts as success. InvalidArgs and UnknownMethod say that the call itself was wrong, not the
    // link, so they are thrown.
    const Case cases[] = {
        {"Connect", "org.bluez.Error.Failed", GattCommunicationStatus::Unreachable},
        {"Connect", "org.bluez.Error.NotReady", GattCommunicationStatus::Unreachable},
        {"Connect", "org.freedesktop.DBus.Error.UnknownObject",
         GattCommunicationStatus::Unreachable},
        {"Connect", "org.bluez.Error.NotAuthorized", GattCommunicationStatus::AccessDenied},
        {"Connect", "org.freedesktop.DBus.Error.AccessDenied",
         GattCommunicationStatus::AccessDenied},
        {"Connect", "org.freedesktop.DBus.Error.InvalidArgs", std::nullopt},
        {"StartNotify", "org.bluez.Error.InProgress", GattCommunicationStatus::Success},
        {"StartNotify", "org.bluez.Error.NotPermitted", GattCommunicationStatus::ProtocolError},
        {"StartNotify", "org.bluez.Error.NotSupported", GattCommunicationStatus::ProtocolError},
        {"StartNotify", "org.bluez.Error.Failed", GattCommunicationStatus::ProtocolError},
        {"StartNotify", "org.bluez.Error.NotAuthorized", GattCommunicationStatus::AccessDenied},
        {"StartNotify", "org.bluez.Error.NotConnected", GattCommunicationStatus::Unreachable},
        {"StartNotify", "org.freedesktop.DBus.Error.UnknownMethod", std::nullopt},
    };
    const std::string path = Pistol();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.error);
        auto device = Device();
        if (std::string(c.method) == "Connect") {
            mock_->Fail(path, "Connect", c.error, "scripted");
            if (c.status) {
                EXPECT_EQ(device->GetGattServices().status, *c.status);
            } else {
                EXPECT_THROW(device->GetGattServices(), PlatformError);
            }
        } else {
            auto characteristic = Characteristic(*device);
            ASSERT_NE(characteristic, nullptr);
            // Scripted only after Characteristic has connected and found the object, so that
            // StartNotify is the one call that fails.
            mock_->Fail(test_support::MockBluez::CharacteristicOf(path), "StartNotify", c.error,
                        "scripted");
            if (c.status) {
                EXPECT_EQ(Subscribe(*characteristic), *c.status);
            } else {
                EXPECT_THROW(Subscribe(*characteristic), PlatformError);
            }
        }
        device->Close();
    }
}

TEST_F(BluezBackend, EveryValueChangeOfASubscribedCharacteristicIsOneNotification) {
    const std::string path = Pistol();
    const std::string characteristicPath = test_support::MockBluez::CharacteristicOf(path);
    auto device = Device();
    auto characteristic = Characteristic(*device);
    ASSERT_NE(characteristic, nullptr);
    ASSERT_EQ(Subscribe(*characteristic), GattCommunicationStatus::Success);
    const Bytes fire = pistol_lines::PacketBytes(accessory::Packet::Fire);
    mock_->Notify(characteristicPath, fire);
    // The same bytes again: an unchanged value is still a new notification, as a second shot is.
    // The empty value after it must be delivered too, so three entries are expected, in order.
    mock_->Notify(characteristicPath, fire);
    mock_->Notify(characteristicPath, {});
    Settle();
    EXPECT_EQ(seen_->Take(seen_->values), (std::vector<Bytes>{fire, fire, {}}));

    // The subscription ends with the link: what bluetoothd still forwards after reconnecting is
    // not delivered until the characteristic is subscribed again.
    mock_->DropConnection(path);
    Settle();
    // The same device object connects again after the drop, and the characteristic obtained before
    // it stays usable: the later Subscribe is made on the old object.
    ASSERT_EQ(device->GetGattServices().status, GattCommunicationStatus::Success);
    mock_->Notify(characteristicPath, fire);
    Settle();
    EXPECT_TRUE(seen_->Take(seen_->values).empty());
    ASSERT_EQ(Subscribe(*characteristic), GattCommunicationStatus::Success);
    mock_->Notify(characteristicPath, fire);
    Settle();
    EXPECT_EQ(seen_->Take(seen_->values), std::vector<Bytes>{fire});
}

TEST_F(BluezBackend, CloseEndsTheSubscriptionAndTheLinkUnlessAnotherObjectIsOpen) {
    const std::string path = Pistol();
    const std::string characteristicPath = test_support::MockBluez::CharacteristicOf(path);
    auto device = Device();
    // A second object for the same address shares the one link, and the link may end only when the
    // last of them is closed.
    auto other = Device();
    auto characteristic = Characteristic(*device);
    ASSERT_EQ(Subscribe(*characteristic), GattCommunicationStatus::Success);

    other->Close();
    EXPECT_TRUE(mock_->BoolProperty(path, "org.bluez.Device1", "Connected"))
        << "the other open object keeps the link";
    device->Close();
    // Read without Settle, so StopNotify and the end of the link must have reached bluetoothd
    // before Close returned.
    EXPECT_EQ(mock_->Calls(characteristicPath, "StopNotify").size(), 1u);
    EXPECT_FALSE(mock_->BoolProperty(path, "org.bluez.Device1", "Connected"));
    Settle();
    EXPECT_EQ(seen_->Take(seen_->statuses),
              std::vector<BluetoothConnectionStatus>(2, BluetoothConnectionStatus::Connected))
        << "one Connected for each open object, then nothing: closed objects are silent";

    // Everything of a closed device throws RO_E_CLOSED.
    auto expectClosed = [](const std::function<void()>& call) {
        // Caught by hand because EXPECT_THROW checks only the type, and here the error code has to
        // be the one for a closed object.
        try {
            call();
            ADD_FAILURE() << "did not throw";
        } catch (const PlatformError& error) {
            EXPECT_EQ(error.code(), kErrorClosed);
        }
    };
    expectClosed([&] { device->ConnectionStatus(); });
    expectClosed([&] { device->Name(); });
    expectClosed([&] { device->GetGattServices(); });
    // The characteristic was never closed itself; closing its device closes it as well.
    expectClosed([&] { characteristic->Uuid(); });
    expectClosed([&] { Subscribe(*characteristic); });
    device->Close();  // again: nothing

    // The last open object released without Close gives the link up too.
    auto released = Device();
    ASSERT_EQ(released->GetGattServices().status, GattCommunicationStatus::Success);
    // Drops the last reference. The handlers get their sender by reference and keep no pointer to
    // it, so nothing else holds the object. Settle comes before the check because releasing,
    // unlike Close, is not required to finish its work on the spot.
    released.reset();
    Settle();
    EXPECT_FALSE(mock_->BoolProperty(path, "org.bluez.Device1", "Connected"));
}

TEST_F(BluezBackend, DevicesAreFoundByAddressOnTheDefaultAdapterOnly) {
    mock_->AddAdapter("hci1");
    // The same address is put on hci1 first, so a search over all adapters would find it and fail
    // the next line. Only once it is also added under hci0 may the lookup succeed.
    mock_->AddLeDevice(kBluezAddressText, pistol_lines::kName, "", "hci1");
    EXPECT_EQ(bluez_->FromBluetoothAddress(kPistolAddress), nullptr) << "hci1 is not the default";
    Pistol();
    mock_->AddLeDevice("A0:00:00:00:00:01", "", "");
    auto device = bluez_->FromBluetoothAddress(kPistolAddress);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->Name(), accessory::kName);
    auto nameless = bluez_->FromBluetoothAddress(0xA00000000001);
    ASSERT_NE(nameless, nullptr);
    EXPECT_EQ(nameless->Name(), u"") << "no Name: empty, never the Alias";
    // The object path is built from the address with its colons turned into underscores, under the
    // adapter's path. The object already held must then report the new name, so Name is not fixed
    // when the object is made.
    mock_->SetName("/org/bluez/hci0/dev_A0_00_00_00_00_01", "Named");
    Settle();
    EXPECT_EQ(nameless->Name(), u"Named");
    // An address bluetoothd has no device for gives null, not an exception.
    EXPECT_EQ(bluez_->FromBluetoothAddress(0xA00000000002), nullptr);
}

// Waits (with a time-out) until the backend has a wait blocked on `what`.
bool WaitBlocked(const bluez::BluezBluetoothLE& bluez, const std::string& what) {
    return test_support::Eventually([&] { return bluez.IsBlocked(what); }, 10s);
}

// Passes only when the call throws the code for an interrupted wait; a normal return or another
// code is a failure.
void ExpectAborted(const std::function<void()>& call) {
    try {
        call();
        ADD_FAILURE() << "returned instead of throwing";
    } catch (const PlatformError& error) {
        EXPECT_EQ(error.code(), kErrorAborted);
    }
}

TEST_F(BluezBackend, InterruptEndsEveryWaitAtOnceAndResumeLetsThemBlockAgain) {
    const std::string path = Pistol();
    struct Case {
        const char* name;
        std::function<void()> script;
        const char* blockedOn;
        // False: bluetoothd itself stays stuck for the rest of the test.
        bool answersAfterwards;
    };
    // The unanswered Connect comes last because bluetoothd stays stuck in it, and no further round
    // could use the device.
    const Case cases[] = {
        {"services never resolved", [&] { mock_->SetConnectMode(path, "no-resolve"); }, "device",
         true},
        {"Connect never answered", [&] { mock_->Fail(path, "Connect", "", "", 60.0); }, "Connect",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.script();
        const std::size_t disconnects = mock_->Calls(path, "Disconnect").size();
        auto device = Device();
        ASSERT_NE(device, nullptr);
        // Runs on a thread of its own, since the call blocks until this thread interrupts it.
        auto attempt = std::async(std::launch::async, [&] { device->GetGattServices(); });
        // Interrupting before the wait has begun would test only that later waits are refused, not
        // that a running one is ended.
        ASSERT_TRUE(WaitBlocked(*bluez_, c.blockedOn));
        bluez_->Interrupt();
        // Ten seconds is far below the 60 s the scripted Connect takes, so being ready in time
        // means the wait was interrupted, not answered.
        ASSERT_EQ(attempt.wait_for(10s), std::future_status::ready);
        ExpectAborted([&] { attempt.get(); });
        // Later waits end at once, whatever they wait for.
        ExpectAborted([&] { device->GetGattServices(); });
        ExpectAborted([&] { bluez_->FromBluetoothAddress(kPistolAddress); });
        auto watcher = bluez_->CreateAdvertisementWatcher();
        ExpectAborted([&] { watcher->Start(); });
        device->Close();  // only sends what it gives up: returns at once
        bluez_->Resume();
        if (!c.answersAfterwards) {
            continue;
        }
        Settle();
        EXPECT_GT(mock_->Calls(path, "Disconnect").size(), disconnects)
            << "the half-made connection is cancelled";
        EXPECT_FALSE(mock_->BoolProperty(path, "org.bluez.Device1", "Connected"));
        mock_->SetConnectMode(path, "");
        // After Resume the same backend connects normally again; an interruption leaves nothing
        // behind that has to be rebuilt.
        auto again = Device();
        EXPECT_EQ(again->GetGattServices().status, GattCommunicationStatus::Success);
        again->Close();
        Settle();
    }
}

TEST_F(BluezBackend, CloseWaitsForARunningHandlerOfItsObjectUnlessCalledFromIt) {
    Pistol();
    // The handler of Connected goes on once Close waits for it, and reads its sender then.
    struct Delivery {
        // Only the first call does the work. Closing or losing the link could bring another, and
        // setting a promise a second time would throw.
        std::atomic<int> calls{0};
        std::promise<void> entered;
        std::promise<std::pair<bool, std::optional<BluetoothConnectionStatus>>> read;
    };
    auto delivery = std::make_shared<Delivery>();
    auto device = bluez_->FromBluetoothAddress(kPistolAddress);
    ASSERT_NE(device, nullptr);
    device->AddConnectionStatusChanged([delivery, bluez = bluez_.get()](BluetoothLEDevice& sender) {
        if (delivery->calls.fetch_add(1) != 0) {
            return;
        }
        delivery->entered.set_value();
        // Holds the handler until Close is seen waiting for it, which makes the overlap certain
        // instead of a matter of timing. It gives up after 10 s and reports false.
        const bool waitedFor = WaitBlocked(*bluez, "handler");
        std::optional<BluetoothConnectionStatus> status;
        // If Close had not waited, the sender would be closed here and would throw. The status
        // then stays empty and the check below reports it, instead of an exception leaving the
        // handler.
        try {
            status = sender.ConnectionStatus();
        } catch (const PlatformError&) {
        }
        delivery->read.set_value({waitedFor, status});
    });
    // Needs its own thread: Connected is delivered before GetGattServices returns, and its handler
    // ends only after this thread has called Close. Called directly, the two would hold each other
    // up until the handler's wait ran out.
    auto connecting = std::async(std::launch::async, [&] { device->GetGattServices(); });
    ASSERT_EQ(delivery->entered.get_future().wait_for(10s), std::future_status::ready);
    auto read = delivery->read.get_future();
    device->Close();
    // A wait of zero only looks: the handler's result must already be there when Close returns.
    EXPECT_EQ(read.wait_for(0s), std::future_status::ready)
        << "Close returned while a handler of its object was running";
    // Longer than the 10 s the handler may wait, so that even after a failed check the result
    // arrives and the get below does not hang.
    ASSERT_EQ(read.wait_for(20s), std::future_status::ready);
    const auto [waitedFor, status] = read.get();
    EXPECT_TRUE(waitedFor);
    EXPECT_EQ(status, BluetoothConnectionStatus::Connected) << "the sender was open while it ran";
    ASSERT_EQ(connecting.wait_for(10s), std::future_status::ready);
    // Only rethrows what the attempt threw. The status is left unchecked, as the device was closed
    // in the middle of it.
    connecting.get();
    Settle();

    // A handler that closes its own sender does not wait for itself.
    auto closedFromHandler = std::make_shared<std::promise<void>>();
    auto again = bluez_->FromBluetoothAddress(kPistolAddress);
    again->AddConnectionStatusChanged([closedFromHandler](BluetoothLEDevice& sender) {
        // If this waited for the running handler it would wait for itself, the promise would never
        // be set and the wait below would time out.
        sender.Close();
        closedFromHandler->set_value();
    });
    auto reconnecting = std::async(std::launch::async, [&] { again->GetGattServices(); });
    EXPECT_EQ(closedFromHandler->get_future().wait_for(10s), std::future_status::ready);
    ASSERT_EQ(reconnecting.wait_for(10s), std::future_status::ready);
    reconnecting.get();
    EXPECT_THROW(again->ConnectionStatus(), PlatformError);
}

TEST_F(BluezBackend, TheDefaultAdapterIsTheFirstPoweredOneAndItsRadioSwitchCanBlockIt) {
    // The kernel's radio switches, as /sys/class/rfkill lists them.
    struct Switch {
        const char* type;
        const char* name;
        const char* soft;
        const char* hard;
    };
    struct Case {
        const char* what;
        std::vector<Switch> switches;
        AdapterAvailability expected;
    };
    // A switch counts only when its type is bluetooth and its name is the adapter's; either of
    // soft or hard at 1 is then enough to block. The last two rows each match on one of the two
    // and must be ignored.
    const Case cases[] = {
        {"no switches", {}, AdapterAvailability::On},
        {"switch on", {{"bluetooth", "hci0", "0", "0"}}, AdapterAvailability::On},
        {"soft-blocked",
         {{"wlan", "phy0", "0", "0"}, {"bluetooth", "hci0", "1", "0"}},
         AdapterAvailability::Blocked},
        {"hard-blocked", {{"bluetooth", "hci0", "0", "1"}}, AdapterAvailability::Blocked},
        {"another adapter's", {{"bluetooth", "hci1", "1", "1"}}, AdapterAvailability::On},
        {"another radio's", {{"wlan", "hci0", "1", "1"}}, AdapterAvailability::On},
    };
    // The process id keeps test runs at the same time out of each other's directories.
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("trovalin-rfkill-" + std::to_string(getpid()));
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        // Clears the previous row's switches. For the row without any, the directory then does not
        // exist at all, which must also count as not blocked.
        std::filesystem::remove_all(root);
        int index = 0;
        for (const Switch& entry : test.switches) {
            const auto directory = root / ("rfkill" + std::to_string(index++));
            std::filesystem::create_directories(directory);
            for (const auto& [file, text] : {std::pair{"type", entry.type},
                                             {"name", entry.name},
                                             {"soft", entry.soft},
                                             {"hard", entry.hard}}) {
                // The temporary stream closes at the end of the statement, so the text is on disk
                // before the backend reads it.
                std::ofstream(directory / file) << text << "\n";
            }
        }
        bluez::Options options;
        options.busAddress = mock_->BusAddress();
        options.rfkillDirectory = root.string();
        // A backend of its own for each row, because the directory is given when it is made;
        // bluez_ keeps the default one.
        bluez::BluezBluetoothLE bluez(options);
        const AdapterState state = bluez.DefaultAdapter();
        EXPECT_EQ(state.availability, test.expected);
        EXPECT_EQ(state.name, u"hci0");
        EXPECT_EQ(state.address, 0x001A7DDA7100u);
    }
    std::filesystem::remove_all(root);

    // The first powered adapter is the default; with none powered, the first one, off. BlueZ
    // 5.64 and later tell a blocked adapter by its PowerState.
    mock_->AddAdapter("hci1");
    mock_->SetPowered("hci0", false);
    AdapterState state = bluez_->DefaultAdapter();
    EXPECT_EQ(state.availability, AdapterAvailability::On);
    EXPECT_EQ(state.name, u"hci1");
    mock_->SetPowered("hci1", false);
    state = bluez_->DefaultAdapter();
    EXPECT_EQ(state.availability, AdapterAvailability::Off);
    EXPECT_EQ(state.name, u"hci0");
    mock_->SetBlocked("hci0");
    EXPECT_EQ(bluez_->DefaultAdapter().availability, AdapterAvailability::Blocked);
    // An empty adapter list and a missing bluetoothd are told apart: with the service running the
    // answer is NoAdapter, and once it has left the bus it is ServiceUnavailable.
    mock_->RemoveAdapter("hci0");
    mock_->RemoveAdapter("hci1");
    state = bluez_->DefaultAdapter();
    EXPECT_EQ(state.availability, AdapterAvailability::NoAdapter);
    EXPECT_TRUE(state.name.empty());
    ASSERT_TRUE(mock_->StopBluez());
    EXPECT_EQ(bluez_->DefaultAdapter().availability, AdapterAvailability::ServiceUnavailable);
}

// Making the backend and creating a watcher need no bus and must not throw; the failure appears at
// the first call that does. Stop on a watcher that never started is harmless, and DefaultAdapter
// reports the missing bus as a state, so that a caller asking about the adapter needs no exception
// handling for it.
TEST(BluezBackendWithoutBus, EveryCallThatNeedsTheBusThrowsAPlatformError) {
    bluez::Options options;
    options.busAddress = "unix:path=/nonexistent/trovalin-test-bus";
    bluez::BluezBluetoothLE bluez(options);
    EXPECT_THROW(bluez.EnterApartment(), PlatformError);
    auto watcher = bluez.CreateAdvertisementWatcher();
    EXPECT_THROW(watcher->Start(), PlatformError);
    watcher->Stop();
    EXPECT_THROW(bluez.FromBluetoothAddress(kPistolAddress), PlatformError);
    EXPECT_EQ(bluez.DefaultAdapter().availability, AdapterAvailability::ServiceUnavailable);
}

}  // namespace
