#include <windows.h>

#include <filesystem>
#include <string>

#include "platform/dynamic_library.h"

namespace platform {

const char kDriverBinaryFolder[] = "win64";
const char kSharedLibrarySuffix[] = ".dll";

DynamicLibrary::~DynamicLibrary() {
    Close();
}

bool DynamicLibrary::Open(const std::string& path, std::string& error) {
    Close();
    // As the SteamVR server loads a driver: the DLLs the library needs are looked for in the
    // library's own folder first.
    // The path is UTF-8, loaded through the wide call: the process's ANSI code page (SteamVR's)
    // cannot spell every folder name.
    const std::filesystem::path full =
        std::filesystem::absolute(std::u8string(path.begin(), path.end()));
    handle_ = reinterpret_cast<void*>(
        LoadLibraryExW(full.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
    if (handle_ == nullptr) {
        error = "cannot load " + path + " (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    return true;
}

void* DynamicLibrary::Symbol(const char* name) const {
    if (handle_ == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

void DynamicLibrary::Close() {
    if (handle_ != nullptr) {
        FreeLibrary(static_cast<HMODULE>(handle_));
        handle_ = nullptr;
    }
}

}  // namespace platform
