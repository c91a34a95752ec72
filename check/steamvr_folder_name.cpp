/*
 * Decides under which path a driver folder can be registered: its normal form where that will do,
 * otherwise an ASCII short name, otherwise none, with a refusal for the user.
 */
#include "check/steamvr_folder_name.h"

namespace trovalin::check {

bool IsPlainAscii(std::string_view text) {
    for (const char c : text) {
        // The cast is needed because char may be signed, and a byte such as 0xC3 would then be
        // negative and pass as ASCII.
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

SteamVrFolderName NameForSteamVr(const std::filesystem::path& folder, const FolderNaming& naming) {
    const std::filesystem::path normal = NormalFolder(folder);
    const std::string text = PathToUtf8(normal);
    if (!naming.asciiOnly || IsPlainAscii(text)) {
        return {normal, {}};
    }
    if (naming.shortName) {
        const std::optional<std::filesystem::path> shortName = naming.shortName(normal);
        // The short name is tested too, since a lookup may return a path that still has letters
        // outside ASCII.
        if (shortName && !shortName->empty() && IsPlainAscii(PathToUtf8(*shortName))) {
            return {NormalFolder(*shortName), {}};
        }
    }
    return {{},
            text +
                " has letters outside ASCII in its path, and SteamVR cannot load a driver from "
                "such a folder; the drive keeps no short name for it either. Move the folder to "
                "one whose path is plain ASCII, for example " +
                std::string(kAsciiFolderSuggestion) + ", and register it there."};
}

}  // namespace trovalin::check
