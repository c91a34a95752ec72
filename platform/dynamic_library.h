// Loading a shared library at run time, the way the SteamVR server loads a driver.
#pragma once

#include <string>

namespace platform {

// Subfolder of a driver's bin/ folder and file suffix of its binary on this platform
// ("linux64", ".so" on Linux; "win64", ".dll" on Windows).
extern const char kDriverBinaryFolder[];
extern const char kSharedLibrarySuffix[];

class DynamicLibrary {
public:
    DynamicLibrary() = default;
    ~DynamicLibrary();
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    // Loads the library; on failure returns false and describes why in `error`.
    bool Open(const std::string& path, std::string& error);
    // The address of an exported symbol, or null.
    void* Symbol(const char* name) const;
    void Close();
    bool IsOpen() const { return handle_ != nullptr; }

private:
    void* handle_ = nullptr;
};

}  // namespace platform
