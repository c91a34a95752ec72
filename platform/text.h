// Text conversions. UTF-16 to UTF-8 and the GUID's text the Windows build takes from the system
// (WideCharToMultiByte, StringFromGUID2) and the other platforms do themselves, with the same
// results; UTF-8 to UTF-16 is one decoder for every platform.
#pragma once

#include <string>
#include <string_view>

#include "platform/guid.h"

namespace platform {

// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD, as the Windows conversion does.
std::string Utf16ToUtf8(std::u16string_view text);

// UTF-8 to UTF-16, strictly: only the shortest form of a code point is taken. Each malformed
// sequence (a stray or missing continuation byte, an overlong form, a surrogate, a value above
// U+10FFFF) becomes one U+FFFD; the bytes after it are read afresh.
std::u16string Utf8ToUtf16(std::string_view text);

// The 38-character text of a GUID: braces, upper-case hexadecimal digits grouped 8-4-4-4-12, e.g.
// {0000FFF0-0000-1000-8000-00805F9B34FB}. Empty when the platform cannot produce it.
std::u16string FormatGuid(const Guid& guid);

}  // namespace platform
