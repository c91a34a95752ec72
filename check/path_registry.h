// The OpenVR path registry (openvrpaths.vrpath): the JSON file in which SteamVR keeps its runtime
// folder and the driver folders registered outside its own, read and edited the way SteamVR's
// vrpathreg does, without losing anything else the file holds.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace trovalin::check {

// The file the OpenVR loader reads: $VR_PATHREG_OVERRIDE when set and not empty, otherwise
// <user settings>/openvr/openvrpaths.vrpath (vrpathregistry_public.cpp,
// GetVRPathRegistryFilename). Empty, with the reason, when it cannot be told.
std::filesystem::path DefaultPathRegistryFile(std::string& reason);

// Every reason below completes a sentence that starts with the file's name ("... is not valid
// JSON: ...", "... cannot be replaced: ...").

// Folder names as the registry stores them: UTF-8 text.
std::filesystem::path PathFromUtf8(std::string_view text);
std::string PathToUtf8(const std::filesystem::path& path);

// The form in which SteamVR takes two spellings for one folder: absolute, without "." and ".."
// steps, with the platform's separators and no trailing separator.
std::filesystem::path NormalFolder(const std::filesystem::path& folder);
// Whether two names denote the same folder, by their normal forms; letter case is ignored where the
// platform ignores it (ASCII letters only).
bool SameFolder(const std::filesystem::path& a, const std::filesystem::path& b);

// Another name the system keeps for an existing folder (Windows' short 8.3 name); none when there
// is none.
using ShortNameLookup =
    std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)>;

class PathRegistry {
public:
    // From now on Contains and Remove know a folder by its short name too, as an entry may have
    // been registered under either. Without it (as vrpathreg) only the names are compared.
    void SetShortNames(ShortNameLookup lookup) { shortName_ = std::move(lookup); }

    // Reads `file`. A file that does not exist is an empty registry (Save creates it and its
    // folder). False, with the reason, when the file cannot be read, is not JSON (the parser's
    // line and column), or is JSON of another shape than a registry; the file is then not to be
    // saved.
    bool Load(const std::filesystem::path& file, std::string& reason);

    const std::filesystem::path& File() const { return file_; }
    bool Exists() const { return exists_; }

    // The text entries of "external_drivers" and of "runtime" (SteamVR's folder first); a missing
    // or null list is empty.
    std::vector<std::string> ExternalDrivers() const;
    std::vector<std::string> Runtimes() const;

    bool Contains(const std::filesystem::path& folder) const;
    // Whether an entry names the folder, by its normal form or (with SetShortNames) its short name.
    bool Denotes(const std::string& entry, const std::filesystem::path& folder) const;
    // The entries of external_drivers that name the folder, as Contains knows them.
    std::vector<std::string> EntriesOf(const std::filesystem::path& folder) const;
    // Whether external_drivers holds this very name (in its normal form), not another of the
    // folder.
    bool Lists(const std::filesystem::path& name) const;
    // Appends the folder's normal form to external_drivers. False when it was there already, in
    // any spelling.
    bool Add(const std::filesystem::path& folder);
    // Removes every entry of external_drivers that names the folder (a list left empty becomes
    // null, as vrpathreg writes it). False when none did.
    bool Remove(const std::filesystem::path& folder);

    // Writes the registry in one step: a temporary file in the same folder, then a replace, so
    // that SteamVR never reads half a file. Every key and entry other than those changed is kept,
    // in its order, and laid out as SteamVR lays the file out: a file SteamVR wrote differs only
    // in the entry changed. False, with the reason, when the file stays as it was.
    bool Save(std::string& reason);

private:
    std::filesystem::path file_;
    bool exists_ = false;
    nlohmann::ordered_json root_ = nlohmann::ordered_json::object();
    ShortNameLookup shortName_;
};

}  // namespace trovalin::check
