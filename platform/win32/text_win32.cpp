// The system's own conversions: WideCharToMultiByte and StringFromGUID2.
#include <windows.h>
// After windows.h, which it builds on.
#include <objbase.h>

#include <cstring>

#include "platform/text.h"

namespace platform {

// The casts between the two character types below, and the memcpy of a whole GUID, rely on these
// equal sizes.
static_assert(sizeof(wchar_t) == sizeof(char16_t));
static_assert(sizeof(GUID) == sizeof(Guid));

std::string Utf16ToUtf8(std::u16string_view text) {
    if (text.empty()) {
        return {};
    }
    const auto* wide = reinterpret_cast<const wchar_t*>(text.data());
    const int length = static_cast<int>(text.size());
    // The first call only measures. With an explicit length no terminating NUL is counted, so a
    // single U+00E9 gives size 2 and out holds exactly those two bytes.
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        return {};
    }
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, length, out.data(), size, nullptr, nullptr);
    return out;
}

std::u16string FormatGuid(const Guid& guid) {
    GUID native;
    std::memcpy(&native, &guid, sizeof(native));
    // Two braces, 32 hex digits and four hyphens make 38 characters, plus the NUL.
    wchar_t buffer[39];
    const int written = StringFromGUID2(native, buffer, 39);
    if (written <= 0) {
        return {};
    }
    // The count includes the terminating NUL.
    return std::u16string(reinterpret_cast<const char16_t*>(buffer),
                          static_cast<std::size_t>(written - 1));
}

}  // namespace platform
