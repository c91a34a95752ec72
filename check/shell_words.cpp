/*
 * Builds the quoted program names that printed commands start with, taking the folder from the
 * running program's own file and using a bare name when that is unknown.
 */
#include "check/shell_words.h"

#include "check/path_registry.h"
#include "platform/program_file.h"

namespace trovalin::check {

std::string ProgramBesideThis(const std::string& name) {
    const std::filesystem::path self = platform::ProgramFile();
    if (self.empty()) {
        return ShellWord(name);
    }
    return ShellWord(PathToUtf8(self.parent_path() / PathFromUtf8(name)));
}

std::string ThisProgram() {
    const std::filesystem::path self = platform::ProgramFile();
    return ShellWord(self.empty() ? std::string("trovalin_check") : PathToUtf8(self));
}

}  // namespace trovalin::check
