// The driver's log formatting of arbitrary text: a fixed prefix and a variable text make one line
// that is exactly both (up to a NUL in the text, where a one-line log call ends); any UTF-16 text
// converts to well-formed UTF-8 as the platform converts it; and any GUID prints as the
// 38-character braced form that reads back to the same GUID.
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "driver/driver_log.h"
#include "driver/driver_log_lines.h"
#include "driver/session/ble_session_thread.h"
#include "platform/text.h"
#include "tests/fuzz/fuzz_support.h"

namespace log_text = trovalin::log_text;

namespace {

// Prefixes the driver logs variable texts with.
constexpr const char* kPrefixes[] = {
    log_text::kConnecting,  log_text::kConnectFailed,   log_text::kFoundService,
    log_text::kSubscribing, log_text::kUnexpectedError,
};

bool ParseHex(std::string_view text, uint64_t& value) {
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;  // upper-case digits only
        }
    }
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return error == std::errc() && end == text.data() + text.size();
}

// {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX} back to a GUID; false when it is not of that form.
bool ParseGuid(const std::string& text, platform::Guid& guid) {
    if (text.size() != 38 || text.front() != '{' || text.back() != '}' || text[9] != '-' ||
        text[14] != '-' || text[19] != '-' || text[24] != '-') {
        return false;
    }
    uint64_t a = 0, b = 0, c = 0, d = 0, e = 0;
    if (!ParseHex(std::string_view(text).substr(1, 8), a) ||
        !ParseHex(std::string_view(text).substr(10, 4), b) ||
        !ParseHex(std::string_view(text).substr(15, 4), c) ||
        !ParseHex(std::string_view(text).substr(20, 4), d) ||
        !ParseHex(std::string_view(text).substr(25, 12), e)) {
        return false;
    }
    guid.data1 = static_cast<uint32_t>(a);
    guid.data2 = static_cast<uint16_t>(b);
    guid.data3 = static_cast<uint16_t>(c);
    guid.data4[0] = static_cast<uint8_t>(d >> 8);
    guid.data4[1] = static_cast<uint8_t>(d);
    for (int i = 0; i < 6; ++i) {
        guid.data4[2 + i] = static_cast<uint8_t>(e >> (8 * (5 - i)));
    }
    return true;
}

}  // namespace

// Byte 0 picks the prefix; bytes 1-16 are a GUID (as it lies in memory); all bytes after the first
// are the text, as UTF-8-ish bytes for the line and as UTF-16 for the conversion.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::LogCapture& log = fuzz::LogCapture::Get();
    if (size == 0) {
        return 0;
    }
    const std::string prefix = kPrefixes[data[0] % std::size(kPrefixes)];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    trovalin::DriverLog(prefix, text);
    const std::vector<std::string> lines = log.Take();
    FUZZ_CHECK(lines.size() == 1);
    FUZZ_CHECK(lines[0] == fuzz::UpToNul(prefix + text));

    const std::u16string wide = fuzz::Utf16Of(data + 1, size - 1);
    const std::string utf8 = platform::Utf16ToUtf8(wide);
    FUZZ_CHECK(utf8 == fuzz::ReferenceUtf8(wide));
    FUZZ_CHECK(fuzz::IsValidUtf8(utf8));
    FUZZ_CHECK(utf8.size() <= 3 * wide.size());

    if (size >= 17) {
        platform::Guid guid;
        std::memcpy(&guid, data + 1, sizeof(guid));
        const std::string shown = trovalin::GuidText(guid);
        platform::Guid back;
        FUZZ_CHECK(ParseGuid(shown, back));
        FUZZ_CHECK(back == guid);
    }
    return 0;
}
