// How an OpenVR client library finds the runtime it talks to, as Valve's library does it: the
// path registry file ($VR_PATHREG_OVERRIDE) names the runtime's folder, whose client core
// (bin/linux64/vrclient.so; bin\vrclient_x64.dll on Windows) it loads. Read by our stand-in client
// library; written by the vrserver simulator and the tests for whichever library sits beside the
// relay.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// The environment variable that names the path registry file.
inline constexpr char kPathRegistryVariable[] = "VR_PATHREG_OVERRIDE";

// The client core's folder within a runtime folder ("bin/linux64"; "bin" on Windows) and its file
// name ("vrclient.so"; "vrclient_x64.dll").
extern const char kClientCoreFolder[];
extern const char kClientCoreFileName[];
// Whether Valve's library on this platform prints the registry's load error on standard error
// (its Linux build does, its Windows build does not).
extern const bool kPrintsRegistryLoadError;

// What a lookup found: the OpenVR init error it ends with (0 when the client core is there), the
// folders it went through, and the registry's load error, which Valve's library prints.
struct RuntimeLookup {
    int32_t error = 0;
    std::string registryFile;
    std::string runtimeFolder;
    std::string clientCore;
    std::string loadError;
};

// Follows the registry named by $VR_PATHREG_OVERRIDE step by step, with the errors Valve's library
// gives: 110 when the file cannot be read or parsed, 100 when its first runtime is not a folder,
// 101 without the client core's folder, 102 without the client core.
RuntimeLookup LookUpRuntime(const std::string& registryFile);

// The registry file's text naming `runtimeFolder` (and its config and log folders) as Valve's
// tools write it.
std::string PathRegistryText(const std::string& runtimeFolder);

// A runtime folder for the programs this process starts: <folder>/<kClientCoreFolder>/<file>, a
// copy of `clientCore`, and <folder>/openvrpaths.vrpath naming the folder, set as
// $VR_PATHREG_OVERRIDE in this process's environment, which children inherit. The destructor puts
// the variable back as it was and removes the folder.
class ClientRuntimeFolder {
public:
    ClientRuntimeFolder() = default;
    ~ClientRuntimeFolder();
    ClientRuntimeFolder(const ClientRuntimeFolder&) = delete;
    ClientRuntimeFolder& operator=(const ClientRuntimeFolder&) = delete;

    // Makes `folder`, which must not exist yet (an existing one is refused, never replaced). False,
    // with the reason in `error`, when it exists or a file cannot be written.
    bool Create(const std::string& folder, const std::string& clientCore, std::string& error);
    void Remove();

    const std::string& Folder() const { return folder_; }
    const std::string& RegistryFile() const { return registryFile_; }

private:
    std::string folder_;
    std::string registryFile_;
    bool hadVariable_ = false;
    std::string previousVariable_;
};

}  // namespace sim
