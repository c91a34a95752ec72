// What a person does when the relay cannot start on this platform: on Linux the shared libraries
// the loader names, and the packages that bring them; on Windows the loader's codes for a DLL that
// is missing or of the wrong kind. One implementation file per platform.
#pragma once

#include <string>

namespace trovalin::check::advice {

// Why the relay cannot start, from what it printed and its exit code, in a few words; empty when
// neither tells more than the code itself.
std::string RelayFailure(const std::string& output, int exitCode);
// What to do about it. `command` runs the relay by hand, to see for oneself.
std::string RelayRemedy(const std::string& output, int exitCode, const std::string& command);

}  // namespace trovalin::check::advice
