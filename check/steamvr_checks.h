// The SteamVR side of the check: the driver folder, its registration with SteamVR, the shared
// block's name.
#pragma once

#include <filesystem>

#include "check/check_item.h"

namespace trovalin::check {

struct SteamVrCheckOptions {
    // The driver folder to check (the one holding driver.vrdrivermanifest).
    std::filesystem::path driverFolder;
    // The OpenVR path registry file; empty for the platform's own.
    std::filesystem::path registry;
};

// Runs the checks in order, reporting each to the observer. True when none failed.
bool RunSteamVrChecks(const SteamVrCheckOptions& options, Observer& observer);

}  // namespace trovalin::check
