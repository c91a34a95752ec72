// Registering the driver folder with SteamVR by editing the OpenVR path registry's
// external_drivers list, and what the install-driver scripts ask about the registry:
//
//   trovalin_check register FOLDER [--registry FILE]
//   trovalin_check unregister FOLDER [--registry FILE]
//       0: done, or already so; 1: refused (the registry cannot be read, parsed or written; it is
//       left as it was); 2: bad usage (for register: FOLDER holds no driver.vrdrivermanifest).
//   trovalin_check is-registered FOLDER [--registry FILE]
//       0: registered; 1: not registered; 2: bad usage, or the registry cannot be read.
//   trovalin_check registry-runtime [--registry FILE]
//       SteamVR's folders from the registry's "runtime" list, one a line (none: nothing);
//       0, or 2 when the registry cannot be read.
//   trovalin_check steamvr-name FOLDER
//       the name to give SteamVR for FOLDER: its normal form, or on Windows, for a path with
//       letters outside ASCII, its short name; 0, or 2 when it has none (the reason, and where to
//       move it).
//
// register registers under that name (an entry under the folder's other name goes); unregister
// and is-registered know an entry by either name.
// Without --registry the file is the one the OpenVR loader reads (VR_PATHREG_OVERRIDE first).
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace trovalin::check {

// Whether `name` is one of the commands above.
bool IsRegistrationCommand(std::string_view name);

// Runs the command given by args (without the program's name; args[0] names the command).
// Returns the program's exit code.
int RunRegistrationCommand(const std::vector<std::string>& args, std::ostream& out,
                           std::ostream& err);

}  // namespace trovalin::check
