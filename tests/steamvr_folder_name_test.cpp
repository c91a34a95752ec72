// The name a driver folder is registered under where SteamVR needs plain ASCII paths, and a
// registry that knows a folder by either of its names; the system's short names played by a table.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "check/path_registry.h"
#include "check/steamvr_folder_name.h"

namespace {
namespace fs = std::filesystem;
using trovalin::check::FolderNaming;
using trovalin::check::NameForSteamVr;
using trovalin::check::NormalFolder;
using trovalin::check::PathFromUtf8;
using trovalin::check::PathRegistry;
using trovalin::check::PathToUtf8;

// Absolute on every platform, so that NormalFolder leaves the names as they are.
const fs::path kBase = fs::temp_directory_path() / "trovalin-names";
const fs::path kUmlaut =
    kBase / PathFromUtf8("Zubeh\xC3\xB6r \xE6\x97\xA5\xE6\x9C\xAC") / "trovalin_m9";
const fs::path kUmlautShort = kBase / "ZUBEH~1" / "TROVAL~1";
const fs::path kPlain = kBase / "drivers" / "trovalin_m9";

// The system's short names, as a volume with 8.3 names gives them: each name's short one, and a
// short name's own short name is itself.
FolderNaming Naming(bool asciiOnly, const std::map<fs::path, fs::path>& shortNames) {
    return {asciiOnly, [shortNames](const fs::path& folder) -> std::optional<fs::path> {
                const auto found = shortNames.find(NormalFolder(folder));
                if (found != shortNames.end()) {
                    return found->second;
                }
                for (const auto& [longName, shortName] : shortNames) {
                    if (NormalFolder(folder) == shortName) {
                        return shortName;
                    }
                }
                return std::nullopt;
            }};
}

TEST(SteamVrFolderName, AFolderWithLettersOutsideAsciiIsNamedByItsShortNameOrRefused) {
    struct Case {
        const char* name;
        bool asciiOnly;
        fs::path folder;
        std::map<fs::path, fs::path> shortNames;
        fs::path expected;  // empty: refused
    };
    const Case cases[] = {
        {"plain ASCII", true, kPlain, {{kPlain, kBase / "DRIVERS" / "TROVAL~1"}}, kPlain},
        {"outside ASCII, with a short name",
         true,
         kUmlaut,
         {{kUmlaut, kUmlautShort}},
         kUmlautShort},
        {"outside ASCII, no short name", true, kUmlaut, {}, {}},
        // A volume without short names answers with the long name.
        {"outside ASCII, short name not ASCII", true, kUmlaut, {{kUmlaut, kUmlaut}}, {}},
        {"any name where SteamVR takes any", false, kUmlaut, {{kUmlaut, kUmlautShort}}, kUmlaut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto named = NameForSteamVr(c.folder, Naming(c.asciiOnly, c.shortNames));
        EXPECT_EQ(named.name, c.expected);
        if (c.expected.empty()) {
            EXPECT_NE(named.refusal.find(PathToUtf8(kUmlaut)), std::string::npos) << named.refusal;
            EXPECT_NE(named.refusal.find(trovalin::check::kAsciiFolderSuggestion),
                      std::string::npos)
                << named.refusal;
        } else {
            EXPECT_EQ(named.refusal, "");
        }
    }
}

TEST(SteamVrFolderName, ARegistryWithShortNamesKnowsAFolderByEitherName) {
    const fs::path file = kBase / "openvrpaths.vrpath";
    fs::create_directories(kBase);
    std::string reason;
    for (const fs::path& entry : {kUmlaut, kUmlautShort}) {
        for (const fs::path& asked : {kUmlaut, kUmlautShort}) {
            SCOPED_TRACE(PathToUtf8(entry) + " asked as " + PathToUtf8(asked));
            fs::remove(file);
            PathRegistry registry;
            ASSERT_TRUE(registry.Load(file, reason)) << reason;
            ASSERT_TRUE(registry.Add(entry));
            ASSERT_TRUE(registry.Add(kPlain));
            // By names alone, as vrpathreg compares them.
            EXPECT_EQ(registry.Contains(asked), entry == asked);
            registry.SetShortNames(Naming(true, {{kUmlaut, kUmlautShort}}).shortName);
            EXPECT_TRUE(registry.Contains(asked));
            EXPECT_EQ(registry.EntriesOf(asked), std::vector<std::string>{PathToUtf8(entry)});
            EXPECT_EQ(registry.Lists(asked), entry == asked);
            EXPECT_TRUE(registry.Remove(asked));
            EXPECT_EQ(registry.ExternalDrivers(), std::vector<std::string>{PathToUtf8(kPlain)});
        }
    }
    fs::remove_all(kBase);
}

}  // namespace
