// POSIX sh: a word of safe characters stays as it is; any other goes in single quotes, with each
// single quote written as '\''.
#include <string_view>

#include "check/shell_words.h"

namespace trovalin::check {

const char kInstallScriptName[] = "install-driver";

std::string ShellWord(std::string_view text) {
    constexpr std::string_view kSafe =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./+:,@%=";
    if (!text.empty() && text.find_first_not_of(kSafe) == std::string_view::npos) {
        return std::string(text);
    }
    std::string word = "'";
    for (const char c : text) {
        if (c == '\'') {
            word += "'\\''";
        } else {
            word += c;
        }
    }
    return word + "'";
}

}  // namespace trovalin::check
