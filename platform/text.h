// Text conversions the Windows build takes from the system (WideCharToMultiByte, StringFromGUID2)
// and the other platforms do themselves, with the same results.
#pragma once

#include <string>
#include <string_view>

#include "guid.h"

namespace platform {

// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD, as the Windows conversion does.
std::string Utf16ToUtf8(std::u16string_view text);

// The 38-character text of a GUID: braces, upper-case hexadecimal digits grouped 8-4-4-4-12, e.g.
// {0000FFF0-0000-1000-8000-00805F9B34FB}. Empty when the platform cannot produce it.
std::u16string FormatGuid(const Guid& guid);

}  // namespace platform
