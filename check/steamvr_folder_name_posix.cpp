// Linux: SteamVR takes a driver folder by any name.
#include "check/steamvr_folder_name.h"

namespace trovalin::check {

const char kAsciiFolderSuggestion[] = "~/SteamVR-Drivers/trovalin_m9";

FolderNaming SystemFolderNaming() {
    return {false, {}};
}

}  // namespace trovalin::check
