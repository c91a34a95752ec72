/*
 * Turns UTF-16 into UTF-8 and a GUID into its braced text. The first joins surrogate pairs into
 * code points and hands each code point to one encoder; the second writes each field through one
 * hex helper that keeps leading zeros. Neither keeps state between calls.
 */
#include "platform/text.h"

namespace platform {

namespace {

// The first byte's high bits tell the length and each later byte carries six bits: U+20AC becomes
// E2 82 AC. Surrogates are not checked for here; the caller replaces them first.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool IsHighSurrogate(char16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLowSurrogate(char16_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// Highest digit first, padded with zeros to `digits`: 0x1F with 4 gives 001F.
void AppendHex(std::u16string& out, uint64_t value, int digits) {
    static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out.push_back(kDigits[(value >> shift) & 0xF]);
    }
}

}  // namespace

std::string Utf16ToUtf8(std::u16string_view text) {
    constexpr char32_t kReplacement = 0xFFFD;
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (IsHighSurrogate(unit) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
            const char32_t c =
                0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00);
            AppendUtf8(out, c);
            // The low half is used up too; otherwise it would come out again as U+FFFD.
            ++i;
        } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
            AppendUtf8(out, kReplacement);
        } else {
            AppendUtf8(out, unit);
        }
    }
    return out;
}

std::u16string FormatGuid(const Guid& guid) {
    std::u16string out;
    // 32 digits, 4 hyphens and 2 braces.
    out.reserve(38);
    out.push_back(u'{');
    AppendHex(out, guid.data1, 8);
    out.push_back(u'-');
    AppendHex(out, guid.data2, 4);
    out.push_back(u'-');
    AppendHex(out, guid.data3, 4);
    out.push_back(u'-');
    AppendHex(out, guid.data4[0], 2);
    AppendHex(out, guid.data4[1], 2);
    out.push_back(u'-');
    for (int i = 2; i < 8; ++i) {
        AppendHex(out, guid.data4[i], 2);
    }
    out.push_back(u'}');
    return out;
}

}  // namespace platform
