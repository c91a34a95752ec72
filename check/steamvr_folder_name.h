// The name under which a driver folder is given to SteamVR. SteamVR on Windows fails to load a
// driver library from a folder whose path has letters outside ASCII ("Unable to load driver ...
// (126)"), and a user's own folder often has one. There such a folder is registered by its short
// (8.3) name, which is ASCII, where the volume keeps short names; where it does not, the folder
// cannot be registered and has to move to a folder of plain ASCII.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "check/path_registry.h"

namespace trovalin::check {

struct FolderNaming {
    // Whether SteamVR on this system loads a driver only from a path of plain ASCII.
    bool asciiOnly = false;
    ShortNameLookup shortName;
};

// This system's: ASCII only with the system's short names on Windows; any name on Linux.
FolderNaming SystemFolderNaming();

// Where SteamVR's folders go when a folder has to move: "C:\SteamVR-Drivers\trovalin_m9".
extern const char kAsciiFolderSuggestion[];

bool IsPlainAscii(std::string_view text);

struct SteamVrFolderName {
    // The name to register; empty when the folder cannot be registered where it is.
    std::filesystem::path name;
    // Why not, and where to move it; empty when it can.
    std::string refusal;
};

// The name to register `folder` (in its normal form) under.
SteamVrFolderName NameForSteamVr(const std::filesystem::path& folder, const FolderNaming& naming);

}  // namespace trovalin::check
