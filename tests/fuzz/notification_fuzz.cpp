// Arbitrary notifications through the value-changed handler. Each one is logged as exactly its
// bytes, in decimal, within a bounded length; only the accessory's three packets, exactly as they
// are framed, set a latch, one latch each; and decoding the same bytes again gives the same.
#include <atomic>
#include <charconv>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "driver/driver_log_lines.h"
#include "driver/driver_state.h"
#include "driver/session/ble_notification.h"
#include "tests/fuzz/fuzz_support.h"

namespace log_text = trovalin::log_text;

namespace {

namespace ble = trovalin::ble;

class Args final : public ble::GattValueChangedEventArgs {
public:
    explicit Args(std::vector<uint8_t> value) : value_(std::move(value)) {}
    std::vector<uint8_t> CharacteristicValue() const override { return value_; }

private:
    const std::vector<uint8_t> value_;
};

// The handler never looks at its sender.
class NoCharacteristic final : public ble::GattCharacteristic {
public:
    ble::Guid Uuid() const override { return {}; }
    ble::EventToken AddValueChanged(ble::ValueChangedHandler) override { return {}; }
    void RemoveValueChanged(ble::EventToken) override {}
    ble::GattCommunicationStatus WriteClientCharacteristicConfigurationDescriptor(
        ble::GattClientCharacteristicConfigurationDescriptorValue) override {
        return ble::GattCommunicationStatus::Success;
    }
};

// The accessory's packets: the trigger is six bytes framed by 5B and 5D, whatever lies between;
// the magazine's two are four fixed bytes each.
std::atomic<bool>* ExpectedLatch(const std::vector<uint8_t>& value) {
    if (value.size() == 6 && value.front() == 0x5B && value.back() == 0x5D) {
        return &fireEvent;
    }
    if (value == std::vector<uint8_t>{0x5C, 0x00, 0x5C, 0x5D}) {
        return &ejectMagEvent;
    }
    if (value == std::vector<uint8_t>{0x5C, 0x01, 0x5D, 0x5D}) {
        return &loadMagEvent;
    }
    return nullptr;
}

// The bytes a "Received data: ... END" line shows; false when it is not such a line.
bool ParseLine(const std::string& line, std::vector<uint8_t>& bytes) {
    constexpr std::string_view kPrefix = log_text::kReceivedData;
    constexpr std::string_view kEnd = "END";
    if (line.size() < kPrefix.size() + kEnd.size() || !line.starts_with(kPrefix) ||
        !line.ends_with(kEnd)) {
        return false;
    }
    std::string_view rest(line);
    rest.remove_prefix(kPrefix.size());
    rest.remove_suffix(kEnd.size());
    while (!rest.empty()) {
        const std::size_t space = rest.find(' ');
        if (space == std::string_view::npos || space == 0 || space > 3 ||
            (space > 1 && rest[0] == '0')) {
            return false;
        }
        unsigned value = 0;
        const auto [end, error] = std::from_chars(rest.data(), rest.data() + space, value);
        if (error != std::errc() || end != rest.data() + space || value > 255) {
            return false;
        }
        bytes.push_back(static_cast<uint8_t>(value));
        rest.remove_prefix(space + 1);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::LogCapture& log = fuzz::LogCapture::Get();
    const std::vector<uint8_t> value(data, data + size);
    std::atomic<bool>* latches[] = {&fireEvent, &ejectMagEvent, &loadMagEvent};
    for (std::atomic<bool>* latch : latches) {
        latch->store(false);
    }

    auto shared = std::make_shared<trovalin::BleSessionShared>();
    const ble::ValueChangedHandler handler = trovalin::MakeValueChangedHandler(shared);
    NoCharacteristic sender;
    handler(sender, Args(value));

    const std::vector<std::string> lines = log.Take();
    FUZZ_CHECK(lines.size() == 1);
    std::vector<uint8_t> shown;
    FUZZ_CHECK(ParseLine(lines[0], shown));
    FUZZ_CHECK(shown == value);
    FUZZ_CHECK(lines[0].size() <= 15 + 4 * size + 3);

    std::atomic<bool>* expected = ExpectedLatch(value);
    for (std::atomic<bool>* latch : latches) {
        FUZZ_CHECK(latch->load() == (latch == expected));
    }
    // The same bytes decode the same way, apart from the handler.
    FUZZ_CHECK(trovalin::LatchFor(value) == expected);
    FUZZ_CHECK(trovalin::ReceivedDataLine(value) == lines[0]);
    return 0;
}
