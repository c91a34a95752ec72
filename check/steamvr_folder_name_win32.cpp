// Windows: SteamVR loads drivers from plain ASCII paths only; the system's short names stand in.
#include "check/steamvr_folder_name.h"
#include "platform/file_system.h"

namespace trovalin::check {

const char kAsciiFolderSuggestion[] = "C:\\SteamVR-Drivers\\trovalin_m9";

FolderNaming SystemFolderNaming() {
    return {true,
            [](const std::filesystem::path& folder) { return platform::ShortPathName(folder); }};
}

}  // namespace trovalin::check
