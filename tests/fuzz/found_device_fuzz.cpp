// Arbitrary advertisements (an address and a UTF-16 local name) through the advertisement
// handler. A named device gives one "Found device: <name> (Address: <n>)" line, in well-formed
// UTF-8, with the name converted as the platform converts it (an unpaired surrogate as U+FFFD) and
// the address in decimal; the line ends where the name has a NUL, as a one-line log call shows
// it. Only the exact name "Pistol" is the target: a second line and the address taken.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/driver_log_lines.h"
#include "driver/session/ble_discovery.h"
#include "platform/text.h"
#include "tests/fuzz/fuzz_support.h"

namespace log_text = trovalin::log_text;

namespace {

namespace ble = trovalin::ble;

class Args final : public ble::AdvertisementReceivedEventArgs {
public:
    Args(std::u16string name, uint64_t address) : name_(std::move(name)), address_(address) {}
    std::u16string LocalName() const override { return name_; }
    uint64_t BluetoothAddress() const override { return address_; }

private:
    const std::u16string name_;
    const uint64_t address_;
};

// The handler never looks at its sender.
class NoWatcher final : public ble::AdvertisementWatcher {
public:
    void SetScanningMode(ble::BluetoothLEScanningMode) override {}
    ble::EventToken AddReceived(ble::ReceivedHandler) override { return {}; }
    void RemoveReceived(ble::EventToken) override {}
    ble::EventToken AddStopped(ble::StoppedHandler) override { return {}; }
    void RemoveStopped(ble::EventToken) override {}
    void Start() override {}
    void Stop() override {}
};

}  // namespace

// The first eight bytes are the address (little-endian, zeros when short), the rest the name.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::LogCapture& log = fuzz::LogCapture::Get();
    uint64_t address = 0;
    const std::size_t addressBytes = size < 8 ? size : 8;
    for (std::size_t i = 0; i < addressBytes; ++i) {
        address |= static_cast<uint64_t>(data[i]) << (8 * i);
    }
    const std::u16string name = fuzz::Utf16Of(data + addressBytes, size - addressBytes);

    // The watcher is gone, so the handler stops at the target and leaves the state alone.
    auto shared = std::make_shared<trovalin::BleSessionShared>();
    const ble::ReceivedHandler handler = trovalin::MakeAdvertisementHandler(shared, {});
    NoWatcher sender;
    handler(sender, Args(name, address));

    const std::vector<std::string> lines = log.Take();
    const bool target = name == u"Pistol";
    if (name.empty()) {
        FUZZ_CHECK(lines.empty());
        FUZZ_CHECK(shared->targetAddress.load() == 0);
        return 0;
    }
    FUZZ_CHECK(lines.size() == (target ? 2u : 1u));
    const std::string utf8 = platform::Utf16ToUtf8(name);
    FUZZ_CHECK(utf8 == fuzz::ReferenceUtf8(name));
    FUZZ_CHECK(fuzz::IsValidUtf8(utf8));
    FUZZ_CHECK(utf8.size() <= 3 * name.size());
    const std::string expected =
        log_text::kFoundDevice + utf8 + " (Address: " + std::to_string(address) + ")";
    FUZZ_CHECK(lines[0] == fuzz::UpToNul(expected));
    FUZZ_CHECK(fuzz::IsValidUtf8(lines[0]));
    if (target) {
        FUZZ_CHECK(lines[1] == log_text::kTargetFound);
        FUZZ_CHECK(shared->targetAddress.load() == address);
    } else {
        FUZZ_CHECK(shared->targetAddress.load() == 0);
    }
    FUZZ_CHECK(shared->sessionState.load() == BleSessionState::StartScan);
    return 0;
}
