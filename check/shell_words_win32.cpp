// Windows' console (cmd and PowerShell alike): a word with a space or a character either shell
// reads goes in double quotes; file names cannot hold a double quote themselves.
#include <string_view>

#include "check/shell_words.h"

namespace trovalin::check {

const char kInstallScriptName[] = "install-driver.cmd";

std::string ShellWord(std::string_view text) {
    constexpr std::string_view kSpecial = " \t&|<>()^%!;,=`'$@{}[]#";
    if (!text.empty() && text.find_first_of(kSpecial) == std::string_view::npos) {
        return std::string(text);
    }
    return "\"" + std::string(text) + "\"";
}

}  // namespace trovalin::check
