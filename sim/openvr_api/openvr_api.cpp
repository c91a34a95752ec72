// A stand-in for the OpenVR client library (openvr_api): the same C functions as the real one,
// serving a simulated runtime instead of SteamVR. A client connects while a runtime is published
// with its server up (sim::RuntimeState), and its IVRSystem reads the devices published there
// (sim/openvr_api/simulated_client.h, shared with the stand-in client core in sim/vrclient).
// On a machine with SteamVR the real library replaces this one under the same file name.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include <openvr.h>
#include "platform/environment.h"
#include "platform/process.h"
#include "shared/standin_marker.h"
#include "sim/openvr_api/init_errors.h"
#include "sim/openvr_api/simulated_client.h"
#include "sim/vrclient/client_runtime.h"

namespace {

// Kept in the library's data although nothing reads it here: trovalin_check finds it in the file.
[[gnu::used]] const char* const kMarker = trovalin::kStandInClientLibraryMarker;

std::recursive_mutex& LibraryLock() {
    static std::recursive_mutex lock;
    return lock;
}

uint32_t& Token() {
    static uint32_t token = 0;
    return token;
}

// With $VR_PATHREG_OVERRIDE set, the library looks for the runtime the way Valve's does, gives
// the same errors while it is not installed and, where Valve's does, prints the same line when the
// registry cannot be read; it then serves the simulated runtime itself rather than load the client
// core it found. Without it the stand-in looks for no installation, so that a machine's own SteamVR
// registration never stands between it and the simulated runtime.
struct Installation {
    bool lookedUp = false;
    sim::RuntimeLookup lookup;
};

Installation FindInstallation(bool report) {
    Installation installation;
    std::string registry;
    if (!platform::GetEnvironmentValue(sim::kPathRegistryVariable, registry) || registry.empty()) {
        return installation;
    }
    installation.lookedUp = true;
    installation.lookup = sim::LookUpRuntime(registry);
    if (report && sim::kPrintsRegistryLoadError && !installation.lookup.loadError.empty()) {
        std::fprintf(stderr, "%s\n", installation.lookup.loadError.c_str());
    }
    return installation;
}

}  // namespace

namespace vr {

// Legacy exports that the SDK's header no longer declares.
extern "C" {
uint32_t VR_InitInternal(EVRInitError* peError, EVRApplicationType eApplicationType);
const char* VR_GetStringForHmdError(EVRInitError error);
const char* VR_RuntimePath();
}

uint32_t VR_InitInternal2(EVRInitError* peError, EVRApplicationType eApplicationType, const char*) {
    std::lock_guard<std::recursive_mutex> lock(LibraryLock());
    EVRInitError error = VRInitError_None;
    if (!sim::client::IsConnected()) {
        const Installation installation = FindInstallation(true);
        error = static_cast<EVRInitError>(installation.lookup.error);
        if (error == VRInitError_None) {
            error = sim::client::Connect(eApplicationType);
        }
    }
    if (peError != nullptr) {
        *peError = error;
    }
    if (error != VRInitError_None) {
        return 0;
    }
    return ++Token();
}

uint32_t VR_InitInternal(EVRInitError* peError, EVRApplicationType eApplicationType) {
    return VR_InitInternal2(peError, eApplicationType, nullptr);
}

void VR_ShutdownInternal() {
    std::lock_guard<std::recursive_mutex> lock(LibraryLock());
    sim::client::Disconnect();
    ++Token();
}

bool VR_IsHmdPresent() {
    std::lock_guard<std::recursive_mutex> lock(LibraryLock());
    if (!sim::client::IsConnected() && FindInstallation(true).lookup.error != 0) {
        return false;
    }
    return sim::client::IsHmdPresent();
}

bool VR_IsRuntimeInstalled() {
    std::lock_guard<std::recursive_mutex> lock(LibraryLock());
    if (sim::client::IsConnected()) {
        return true;
    }
    const Installation installation = FindInstallation(true);
    if (installation.lookedUp) {
        const int32_t error = installation.lookup.error;
        return error == 0 || error == VRInitError_Init_InstallationCorrupt ||
               error == VRInitError_Init_VRClientDLLNotFound;
    }
    return sim::client::IsRuntimePublished();
}

// The runtime's folder from the registry, when $VR_PATHREG_OVERRIDE names one. Otherwise the
// simulated runtime has no installation of its own: its path is the folder of this library, which
// serves it, while a runtime is published.
bool VR_GetRuntimePath(char* pchPathBuffer, uint32_t unBufferSize,
                       uint32_t* punRequiredBufferSize) {
    if (punRequiredBufferSize != nullptr) {
        *punRequiredBufferSize = 0;
    }
    if (pchPathBuffer != nullptr && unBufferSize > 0) {
        *pchPathBuffer = '\0';
    }
    std::lock_guard<std::recursive_mutex> lock(LibraryLock());
    const Installation installation = FindInstallation(true);
    std::string path;
    if (installation.lookedUp) {
        const int32_t error = installation.lookup.error;
        if (error == VRInitError_Init_PathRegistryNotFound ||
            error == VRInitError_Init_InstallationNotFound) {
            return false;
        }
        path = installation.lookup.runtimeFolder;
    } else {
        if (!sim::client::IsRuntimePublished() ||
            platform::SystemProcesses().ModulePath(
                reinterpret_cast<const void*>(&VR_GetRuntimePath), path) !=
                platform::ModulePathStatus::Found) {
            return false;
        }
        const std::size_t last = path.find_last_of(platform::kPathSeparators);
        path.resize(last == std::string::npos ? 0 : last);
    }
    if (punRequiredBufferSize != nullptr) {
        *punRequiredBufferSize = static_cast<uint32_t>(path.size() + 1);
    }
    // Too small a buffer gets an empty text; the required size tells the caller what to pass.
    if (pchPathBuffer != nullptr && path.size() < unBufferSize) {
        std::memcpy(pchPathBuffer, path.c_str(), path.size() + 1);
    }
    return true;
}

const char* VR_RuntimePath() {
    static char path[1024];
    uint32_t required = 0;
    if (VR_GetRuntimePath(path, sizeof(path), &required) && required <= sizeof(path)) {
        return path;
    }
    return nullptr;
}

const char* VR_GetVRInitErrorAsSymbol(EVRInitError error) {
    return sim::InitErrorSymbol(error);
}

const char* VR_GetVRInitErrorAsEnglishDescription(EVRInitError error) {
    return sim::InitErrorEnglishDescription(error);
}

const char* VR_GetStringForHmdError(EVRInitError error) {
    return sim::InitErrorEnglishDescription(error);
}

void* VR_GetGenericInterface(const char* pchInterfaceVersion, EVRInitError* peError) {
    std::lock_guard<std::recursive_mutex> lock(LibraryLock());
    return sim::client::GetGenericInterface(pchInterfaceVersion, peError);
}

bool VR_IsInterfaceVersionValid(const char* pchInterfaceVersion) {
    std::lock_guard<std::recursive_mutex> lock(LibraryLock());
    return sim::client::IsInterfaceVersionValid(pchInterfaceVersion);
}

uint32_t VR_GetInitToken() {
    std::lock_guard<std::recursive_mutex> lock(LibraryLock());
    return Token();
}

}  // namespace vr
