// Comparison that ignores the case of ASCII letters only: A to Z match their lower-case forms,
// every other byte only itself, whatever the locale. For process names, file names where the
// platform ignores case, the scenario's keywords and the check program's name hints.
#pragma once

#include <string>
#include <string_view>

namespace platform {

constexpr char AsciiLower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

// The text with A to Z turned into a to z.
inline std::string AsciiLowered(std::string text) {
    for (char& c : text) {
        c = AsciiLower(c);
    }
    return text;
}

}  // namespace platform
