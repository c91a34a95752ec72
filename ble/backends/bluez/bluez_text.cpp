/*
 * Parses addresses and UUIDs by checking the exact length first, then reading separators and
 * hexadecimal digits at fixed offsets, with nullopt for any mismatch.
 */
#include "ble/backends/bluez/bluez_text.h"

namespace trovalin::ble::bluez {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    // Outside the range of digit values, so callers can test for a negative result.
    return -1;
}

// `digits` hexadecimal digits from `text` at `at`, or nothing.
std::optional<uint64_t> HexRun(std::string_view text, std::size_t at, std::size_t digits) {
    uint64_t value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        // There is no bounds check here: the caller must have made sure that at + digits stays
        // within the text.
        const int digit = HexValue(text[at + i]);
        if (digit < 0) {
            return std::nullopt;
        }
        // Each digit adds four bits at the low end: "1f" gives 1, then 1 * 16 + 15 = 31.
        value = (value << 4) | static_cast<uint64_t>(digit);
    }
    return value;
}

}  // namespace

std::optional<uint64_t> ParseAddress(std::string_view text) {
    if (text.size() != 17) {
        return std::nullopt;
    }
    uint64_t address = 0;
    for (std::size_t group = 0; group < 6; ++group) {
        // Pairs start at 0, 3, 6, 9, 12 and 15, each after the first preceded by a colon; the last
        // pair ends at index 16, the end of the 17 characters.
        const std::size_t at = group * 3;
        if (group > 0 && text[at - 1] != ':') {
            return std::nullopt;
        }
        const std::optional<uint64_t> byte = HexRun(text, at, 2);
        if (!byte) {
            return std::nullopt;
        }
        address = (address << 8) | *byte;
    }
    return address;
}

std::optional<platform::Guid> ParseUuid(std::string_view text) {
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
        text[23] != '-') {
        return std::nullopt;
    }
    const auto data1 = HexRun(text, 0, 8);
    const auto data2 = HexRun(text, 9, 4);
    const auto data3 = HexRun(text, 14, 4);
    if (!data1 || !data2 || !data3) {
        return std::nullopt;
    }
    platform::Guid guid;
    guid.data1 = static_cast<uint32_t>(*data1);
    guid.data2 = static_cast<uint16_t>(*data2);
    guid.data3 = static_cast<uint16_t>(*data3);
    // Where each byte of the last two UUID groups starts; the step from 21 to 24 skips the hyphen
    // at 23.
    static constexpr std::size_t kByteAt[8] = {19, 21, 24, 26, 28, 30, 32, 34};
    for (std::size_t i = 0; i < 8; ++i) {
        const auto byte = HexRun(text, kByteAt[i], 2);
        if (!byte) {
            return std::nullopt;
        }
        guid.data4[i] = static_cast<uint8_t>(*byte);
    }
    return guid;
}

}  // namespace trovalin::ble::bluez
