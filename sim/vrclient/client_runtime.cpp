/*
 * Resolves a path registry file to a client core on disk, and builds a temporary runtime folder
 * that such a lookup resolves. The lookup checks registry, runtime folder, core folder and core
 * file in that order and stops at the first failure, so the fields filled in show how far it got.
 * Creation writes the same layout from the same name constants, then redirects this process's
 * environment to the new registry. Removal undoes both and also serves as the rollback when
 * creation fails partway.
 */
#include "sim/vrclient/client_runtime.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/environment.h"

namespace sim {
namespace {

namespace fs = std::filesystem;

// Init errors of the lookup (vr::EVRInitError).
constexpr int32_t kInstallationNotFound = 100;
constexpr int32_t kInstallationCorrupt = 101;
constexpr int32_t kClientCoreNotFound = 102;
constexpr int32_t kPathRegistryNotFound = 110;

// Valve's library takes the runtime from $VR_OVERRIDE, when set, before the registry's.
constexpr char kRuntimeOverrideVariable[] = "VR_OVERRIDE";

bool IsFolder(const std::string& path) {
    // The error_code overload keeps a missing or unreadable path from throwing; it simply counts
    // as no folder.
    std::error_code error;
    return !path.empty() && fs::is_directory(fs::path(path), error);
}

bool ReadText(const std::string& path, std::string& text) {
    std::ifstream file(fs::path(path), std::ios::binary);
    if (!file) {
        return false;
    }
    text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return true;
}

bool WriteText(const fs::path& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    // Output is buffered, so a full disk may only show when close flushes it; the stream state is
    // therefore tested afterwards.
    file.close();
    return static_cast<bool>(file);
}

}  // namespace

RuntimeLookup LookUpRuntime(const std::string& registryFile) {
    RuntimeLookup lookup;
    lookup.registryFile = registryFile;
    std::string text;
    if (!ReadText(registryFile, text) || text.empty()) {
        lookup.error = kPathRegistryNotFound;
        lookup.loadError = "Unable to read VR Path Registry from " + registryFile;
        return lookup;
    }
    // With exceptions turned off, malformed text yields a discarded value, which the next check
    // turns into an error result.
    const nlohmann::json root = nlohmann::json::parse(text, nullptr, false);
    if (root.is_discarded() || !root.is_object()) {
        lookup.error = kPathRegistryNotFound;
        lookup.loadError = "Unable to parse " + registryFile;
        return lookup;
    }
    std::string runtimeOverride;
    // The override replaces only the registry's runtime entry. The registry has already been read
    // and parsed by now, so a missing file ends in 110 even when the override is set.
    if (platform::GetEnvironmentValue(kRuntimeOverrideVariable, runtimeOverride) &&
        !runtimeOverride.empty()) {
        lookup.runtimeFolder = runtimeOverride;
    } else if (const auto runtimes = root.find("runtime");
               runtimes != root.end() && runtimes->is_array() && !runtimes->empty() &&
               runtimes->front().is_string()) {
        lookup.runtimeFolder = runtimes->front().get<std::string>();
    }
    // A registry with no usable runtime entry leaves the folder empty, which IsFolder rejects, so
    // it ends in 100 like a path that does not exist.
    if (!IsFolder(lookup.runtimeFolder)) {
        lookup.error = kInstallationNotFound;
        return lookup;
    }
    const fs::path coreFolder = fs::path(lookup.runtimeFolder) / fs::path(kClientCoreFolder);
    if (!IsFolder(coreFolder.string())) {
        lookup.error = kInstallationCorrupt;
        return lookup;
    }
    const fs::path core = coreFolder / kClientCoreFileName;
    std::error_code error;
    if (!fs::is_regular_file(core, error)) {
        lookup.error = kClientCoreNotFound;
        return lookup;
    }
    lookup.clientCore = core.string();
    return lookup;
}

std::string PathRegistryText(const std::string& runtimeFolder) {
    const fs::path folder = fs::path(runtimeFolder);
    // The inner braces make one-element arrays, the shape in which LookUpRuntime expects
    // "runtime".
    nlohmann::json root = {
        {"config", {(folder / "config").string()}},
        {"external_drivers", nullptr},
        {"jsonid", "vrpathreg"},
        {"log", {(folder / "log").string()}},
        {"runtime", {folder.string()}},
        {"version", 1},
    };
    return root.dump(1, '\t') + "\n";
}

ClientRuntimeFolder::~ClientRuntimeFolder() {
    Remove();
}

bool ClientRuntimeFolder::Create(const std::string& folder, const std::string& clientCore,
                                 std::string& error) {
    // An earlier folder goes first, since the members can track just one folder and one saved
    // variable.
    Remove();
    std::error_code code;
    const fs::path root = fs::absolute(fs::path(folder), code);
    if (code) {
        error = "no absolute path for " + folder + ": " + code.message();
        return false;
    }
    const fs::path coreFolder = root / fs::path(kClientCoreFolder);
    if (fs::exists(root, code)) {
        error = root.string() + " exists already";
        return false;
    }
    // Set only after the existence check: Remove deletes whatever folder_ names, so setting it
    // earlier would wipe a folder that was refused.
    folder_ = root.string();
    fs::create_directories(coreFolder, code);
    if (!code) {
        fs::create_directories(root / "config", code);
    }
    if (!code) {
        fs::create_directories(root / "log", code);
    }
    if (code) {
        error = "cannot make " + coreFolder.string() + ": " + code.message();
        Remove();
        return false;
    }
    fs::copy_file(fs::path(clientCore), coreFolder / kClientCoreFileName, code);
    if (code) {
        error = "cannot copy " + clientCore + ": " + code.message();
        Remove();
        return false;
    }
    const fs::path registry = root / "openvrpaths.vrpath";
    if (!WriteText(registry, PathRegistryText(folder_))) {
        error = "cannot write " + registry.string();
        Remove();
        return false;
    }
    hadVariable_ = platform::GetEnvironmentValue(kPathRegistryVariable, previousVariable_);
    // A non-empty registryFile_ tells Remove to restore the variable, so the old value must be
    // saved before this point.
    registryFile_ = registry.string();
    if (!platform::SetEnvironmentValue(kPathRegistryVariable, registryFile_.c_str())) {
        error = std::string("cannot set ") + kPathRegistryVariable;
        Remove();
        return false;
    }
    return true;
}

// Clearing each member once it is handled makes repeated calls harmless, such as an explicit
// Remove followed by the destructor.
void ClientRuntimeFolder::Remove() {
    if (!registryFile_.empty()) {
        platform::SetEnvironmentValue(kPathRegistryVariable,
                                      hadVariable_ ? previousVariable_.c_str() : nullptr);
        registryFile_.clear();
    }
    if (!folder_.empty()) {
        std::error_code code;
        fs::remove_all(fs::path(folder_), code);
        folder_.clear();
    }
}

}  // namespace sim
