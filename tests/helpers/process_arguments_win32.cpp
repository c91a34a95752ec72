// The wide command line, split as the C runtime splits it, each argument converted to UTF-8.
#include <windows.h>
// After windows.h, which it builds on.
#include <shellapi.h>

#include <string_view>

#include "platform/text.h"
#include "tests/helpers/process_arguments.h"

std::vector<std::string> Utf8Arguments(int, char**) {
    std::vector<std::string> arguments;
    int count = 0;
    LPWSTR* split = CommandLineToArgvW(GetCommandLineW(), &count);
    if (split == nullptr) {
        return arguments;
    }
    for (int i = 0; i < count; ++i) {
        arguments.push_back(platform::Utf16ToUtf8(
            std::u16string_view(reinterpret_cast<const char16_t*>(split[i]))));
    }
    LocalFree(split);
    return arguments;
}
