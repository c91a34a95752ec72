// Loading a shared library at run time, the way the SteamVR server loads a driver, and keeping a
// library loaded for as long as the process runs.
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

// Keeps the library that holds `address` (a function of it) loaded until the process ends, however
// often whoever loaded it unloads it: for a library whose threads run until then. False when the
// platform does not know the library or refuses.
bool PinLibraryOf(const void* address);

}  // namespace platform
