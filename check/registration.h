// Registering the driver folder with SteamVR by editing the OpenVR path registry's
// external_drivers list: `trovalin_check register FOLDER` and `trovalin_check unregister FOLDER`,
// which the install-driver scripts use when SteamVR's vrpathreg is not found.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace trovalin::check {

// Runs the command given by args (without the program's name; args[0] is "register" or
// "unregister"). Returns the program's exit code.
int RunRegistrationCommand(const std::vector<std::string>& args, std::ostream& out,
                           std::ostream& err);

}  // namespace trovalin::check
