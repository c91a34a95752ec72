#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/file_system.h"

namespace platform {

const bool kFileNamesIgnoreCase = false;

bool UserSettingsFolder(std::filesystem::path& folder) {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] != '\0') {
        folder = config;
        return true;
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr) {
        return false;
    }
    folder = std::filesystem::path(home) / ".config";
    return true;
}

bool ReplaceAtomically(const std::filesystem::path& replacement,
                       const std::filesystem::path& target, std::string& error) {
    // rename() only needs the folder to be writable; a read-only file is the user's word that it
    // must not change, so it is honoured here. (Root passes this test whatever the mode.)
    if (access(target.c_str(), F_OK) == 0 && access(target.c_str(), W_OK) != 0) {
        error = std::string("the file is not writable: ") + std::strerror(errno);
        return false;
    }
    if (std::rename(replacement.c_str(), target.c_str()) != 0) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

std::optional<std::filesystem::path> ShortPathName(const std::filesystem::path&) {
    return std::nullopt;  // one name per file
}

}  // namespace platform
