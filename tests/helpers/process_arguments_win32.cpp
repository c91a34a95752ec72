// The wide command line, split as the C runtime splits it, each argument converted to UTF-8.
#include <windows.h>
// After windows.h, which it builds on.
#include <shellapi.h>

#include "process_arguments.h"

std::vector<std::string> Utf8Arguments(int, char**) {
    std::vector<std::string> arguments;
    int count = 0;
    LPWSTR* split = CommandLineToArgvW(GetCommandLineW(), &count);
    if (split == nullptr) {
        return arguments;
    }
    for (int i = 0; i < count; ++i) {
        const int size =
            WideCharToMultiByte(CP_UTF8, 0, split[i], -1, nullptr, 0, nullptr, nullptr);
        std::string argument(size > 1 ? static_cast<std::size_t>(size - 1) : 0, '\0');
        if (size > 1) {
            WideCharToMultiByte(CP_UTF8, 0, split[i], -1, argument.data(), size, nullptr, nullptr);
        }
        arguments.push_back(argument);
    }
    LocalFree(split);
    return arguments;
}
