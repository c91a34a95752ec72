// Files as the OpenVR path registry needs them: the folder the user's settings live in, how the
// system compares file names, and the replacement of one file by another in a single step. One
// implementation per platform.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// Whether two file names that differ only in the case of their letters name the same file.
extern const bool kFileNamesIgnoreCase;

// The folder the OpenVR loader keeps its own "openvr" folder in: the local application data folder
// on Windows, $XDG_CONFIG_HOME (when set and not empty) or else $HOME/.config on Linux. False when
// there is none (no HOME on Linux).
bool UserSettingsFolder(std::filesystem::path& folder);

// Puts `replacement` in the place of `target` in one step, so that a reader sees either the old
// file or the new one, never a mix (rename on Linux, MoveFileExW on Windows). Both must be in the
// same folder. A target that exists but is read-only is refused, as the system would refuse a
// write to it. False, with the system's reason in `error`, when the target was left as it was.
bool ReplaceAtomically(const std::filesystem::path& replacement,
                       const std::filesystem::path& target, std::string& error);

// The short name (8.3) the system keeps for an existing file or folder, made of ASCII letters on
// the volumes that keep short names (GetShortPathNameW on Windows). None where the system has no
// such names (Linux), or cannot tell it (the path does not exist).
std::optional<std::filesystem::path> ShortPathName(const std::filesystem::path& path);

}  // namespace platform
