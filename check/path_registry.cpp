/*
 * Reads SteamVR's path registry, tells whether a driver folder is listed in it, and changes the
 * list. Load must come first: it sets file_ and root_, the parsed document that the other methods
 * work on. Add and Remove change root_ in memory only, and Save writes it out through a temporary
 * file. Other keys stay in root_ as they were read. Folders are compared in one normal form, and
 * by short name as well when shortName_ is set.
 */
#include "check/path_registry.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

#include "check/steamvr_json.h"
#include "platform/ascii_case.h"
#include "platform/environment.h"
#include "platform/file_system.h"

namespace trovalin::check {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr char kExternalDrivers[] = "external_drivers";
constexpr char kRuntime[] = "runtime";

// What vrpathreg writes into a registry it creates (vrpathregistry_public.cpp, BSaveToFile), in
// the order its JSON writer puts the keys: a list it has no entry for is null, not [].
ordered_json NewRegistry() {
    return ordered_json{{"config", nullptr}, {kExternalDrivers, nullptr}, {"jsonid", "vrpathreg"},
                        {"log", nullptr},    {kRuntime, nullptr},         {"version", 1}};
}

// A key that is missing or holds no list counts as an empty list, and items that are not text are
// passed over: ["a", 5, "b"] gives a and b.
std::vector<std::string> TextEntries(const ordered_json& root, const char* key) {
    std::vector<std::string> entries;
    const auto list = root.find(key);
    if (list == root.end() || !list->is_array()) {
        return entries;
    }
    for (const auto& entry : *list) {
        if (entry.is_string()) {
            entries.push_back(entry.get<std::string>());
        }
    }
    return entries;
}

// The parser's message without its "[json.exception.parse_error.101] " prefix; it names the line
// and the column.
std::string ParserMessage(const nlohmann::json::exception& error) {
    std::string message = error.what();
    const auto end = message.find("] ");
    // Save passes errors of other kinds than parse errors, so only the beginning common to all of
    // the library's messages is tested; other text is returned whole.
    if (message.rfind("[json.exception.", 0) == 0 && end != std::string::npos) {
        message.erase(0, end + 2);
    }
    return message;
}

// Used for comparing, not for writing to the file. "/a/b/" and "/a/x/../b" both become "/a/b".
// Where case is ignored, only ASCII letters are folded. Links are not followed.
std::string Comparable(const fs::path& folder) {
    std::string text = PathToUtf8(NormalFolder(folder));
    if (platform::kFileNamesIgnoreCase) {
        for (char& c : text) {
            c = platform::AsciiLower(c);
        }
    }
    return text;
}

}  // namespace

fs::path DefaultPathRegistryFile(std::string& reason) {
    std::string override;
    // A variable that is set but empty counts as not set. reason is filled in only when the path
    // returned is empty.
    if (platform::GetEnvironmentValue("VR_PATHREG_OVERRIDE", override) && !override.empty()) {
        return PathFromUtf8(override);
    }
    fs::path settings;
    if (!platform::UserSettingsFolder(settings)) {
        reason = "the user's settings folder is unknown (on Linux HOME is not set)";
        return {};
    }
    return settings / "openvr" / "openvrpaths.vrpath";
}

fs::path PathFromUtf8(std::string_view text) {
    // Going through u8string marks the text as UTF-8; a path made from a plain string would be
    // read in the system's code page on Windows.
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::string PathToUtf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

fs::path NormalFolder(const fs::path& folder) {
    std::error_code error;
    // A relative folder is completed with the working directory; the folder need not exist. If
    // that fails, the path is used as given.
    fs::path normal = fs::absolute(folder, error);
    if (error) {
        normal = folder;
    }
    normal = normal.lexically_normal();
    // "/a/b/" has an empty file name; the folder is "/a/b". A root ("/", "C:\") stays as it is.
    if (!normal.has_filename() && normal.has_relative_path()) {
        normal = normal.parent_path();
    }
    return normal;
}

bool SameFolder(const fs::path& a, const fs::path& b) {
    return Comparable(a) == Comparable(b);
}

bool PathRegistry::Load(const fs::path& file, std::string& reason) {
    // Everything is reset first, so nothing from an earlier Load remains. Each failure below
    // returns with root_ still the new, empty registry and file_ already set. Save must therefore
    // follow only a Load that returned true, or it would replace the file with an empty registry.
    file_ = file;
    exists_ = false;
    root_ = NewRegistry();

    std::error_code error;
    const fs::file_status status = fs::status(file, error);
    // Tested before error, since a missing file can set that too. No file is a success: the new
    // registry stands in, and Save creates the file.
    if (status.type() == fs::file_type::not_found) {
        return true;
    }
    if (error) {
        reason = "cannot be looked at: " + error.message();
        return false;
    }
    if (fs::is_directory(status)) {
        reason = "is a folder, not a file";
        return false;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        reason = "cannot be read: " + std::generic_category().message(errno);
        return false;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        reason = "cannot be read";
        return false;
    }
    exists_ = true;

    ordered_json root;
    try {
        // SteamVR's JSON reader takes comments; so does this one (they are not written back).
        root = ordered_json::parse(text, nullptr, true, true);
    } catch (const nlohmann::json::exception& parseError) {
        reason = "is not valid JSON: " + ParserMessage(parseError);
        return false;
    }
    if (!root.is_object()) {
        reason = std::string("is not a path registry: it holds a JSON ") + root.type_name() +
                 ", not an object";
        return false;
    }
    const auto drivers = root.find(kExternalDrivers);
    // null passes because that is how a list without entries is written; a missing key passes as
    // well.
    if (drivers != root.end() && !drivers->is_array() && !drivers->is_null()) {
        reason = std::string("is not a path registry SteamVR can use: \"") + kExternalDrivers +
                 "\" is a " + drivers->type_name() + ", not a list";
        return false;
    }
    // Replaced only now that the document has passed every test.
    root_ = std::move(root);
    return true;
}

std::vector<std::string> PathRegistry::ExternalDrivers() const {
    return TextEntries(root_, kExternalDrivers);
}

std::vector<std::string> PathRegistry::Runtimes() const {
    return TextEntries(root_, kRuntime);
}

bool PathRegistry::Denotes(const std::string& entry, const fs::path& folder) const {
    const fs::path named = PathFromUtf8(entry);
    if (Comparable(named) == Comparable(folder)) {
        return true;
    }
    // Without a lookup the spelling alone decides. With one, C:\Program Files\x and C:\PROGRA~1\x
    // can be found equal although their texts differ; if either side has no short name, they count
    // as different.
    if (!shortName_) {
        return false;
    }
    // A short name's short name is itself, so one spelling of each side is enough.
    const std::optional<fs::path> entryShort = shortName_(NormalFolder(named));
    const std::optional<fs::path> folderShort = shortName_(NormalFolder(folder));
    return entryShort && folderShort && Comparable(*entryShort) == Comparable(*folderShort);
}

bool PathRegistry::Contains(const fs::path& folder) const {
    return !EntriesOf(folder).empty();
}

// Gives the entries as the registry spells them, so one folder listed twice in different spellings
// comes back twice.
std::vector<std::string> PathRegistry::EntriesOf(const fs::path& folder) const {
    std::vector<std::string> entries;
    for (const std::string& entry : ExternalDrivers()) {
        if (Denotes(entry, folder)) {
            entries.push_back(entry);
        }
    }
    return entries;
}

// Compares normal forms only, without the short names that Contains also tries.
bool PathRegistry::Lists(const fs::path& name) const {
    const std::string wanted = Comparable(name);
    for (const std::string& entry : ExternalDrivers()) {
        if (Comparable(PathFromUtf8(entry)) == wanted) {
            return true;
        }
    }
    return false;
}

bool PathRegistry::Add(const fs::path& folder) {
    if (Contains(folder)) {
        return false;
    }
    // operator[] adds a missing key with the value null, so a missing list and a null one both
    // become an array below. Load has refused any other kind of value, which push_back relies on.
    ordered_json& list = root_[kExternalDrivers];
    if (list.is_null()) {
        list = ordered_json::array();
    }
    list.push_back(PathToUtf8(NormalFolder(folder)));
    return true;
}

bool PathRegistry::Remove(const fs::path& folder) {
    const auto list = root_.find(kExternalDrivers);
    if (list == root_.end() || !list->is_array()) {
        return false;
    }
    bool removed = false;
    // Every entry for the folder goes, not just the first: removing /a from ["/a", "/b", "/a/"]
    // leaves ["/b"]. erase returns the entry after the erased one, so only the other branch steps
    // on, and end() is asked for anew each time because erasing moves it.
    for (auto entry = list->begin(); entry != list->end();) {
        if (entry->is_string() && Denotes(entry->get<std::string>(), folder)) {
            entry = list->erase(entry);
            removed = true;
        } else {
            ++entry;
        }
    }
    if (removed && list->empty()) {
        // As vrpathreg writes a list it has no entry for.
        *list = nullptr;
    }
    return removed;
}

bool PathRegistry::Save(std::string& reason) {
    std::string text;
    // The text is made before any file is touched, so content that cannot be written as JSON
    // leaves the disk unchanged.
    try {
        // Laid out as SteamVR writes the file, so that only the entry changed differs.
        text = SteamVrJsonText(root_);
    } catch (const nlohmann::json::exception& error) {
        reason = "cannot be written as JSON: " + ParserMessage(error);
        return false;
    }

    std::error_code error;
    const fs::path folder = file_.parent_path();
    if (!folder.empty() && !fs::is_directory(folder, error)) {
        fs::create_directories(folder, error);
        if (error) {
            reason = "cannot be written: its folder cannot be created: " + error.message();
            return false;
        }
    }

    // A name of its own for each write: two registrations at once must not write into one
    // temporary file and move a half-written registry into place.
    fs::path temporary = file_;
    {
        std::random_device random;
        char suffix[32];
        // The suffix takes 10 + 16 + 4 = 30 characters and the closing zero, which fits the 32.
        // Being added to the registry's own name, it keeps the temporary file in the same folder,
        // so the replacement does not cross file systems.
        std::snprintf(suffix, sizeof suffix, ".trovalin-%08x%08x.tmp", random(), random());
        temporary += suffix;
    }
    {
        // The block closes the stream before the replacement, since Windows does not let a file
        // held open this way be moved. Binary mode keeps the line ends as the text has them.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) {
            reason = "cannot be written: its folder is not writable: " +
                     std::generic_category().message(errno);
            return false;
        }
        out << text;
        out.flush();
        // Flushing first brings a full disk to light here, while the old registry is still in
        // place.
        if (!out) {
            out.close();
            fs::remove(temporary, error);
            reason = "cannot be written: the new content did not fit";
            return false;
        }
    }
    std::string replaceError;
    // Up to this call the old registry has not been touched; if it fails, only the temporary file
    // is cleared away.
    if (!platform::ReplaceAtomically(temporary, file_, replaceError)) {
        fs::remove(temporary, error);
        reason = "cannot be replaced: " + replaceError;
        return false;
    }
    exists_ = true;
    return true;
}

}  // namespace trovalin::check
