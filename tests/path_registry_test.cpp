// `trovalin_check register|unregister` over path registry files as SteamVR and other drivers
// leave them: the program is run as a person or the install-driver scripts run it, and the file is
// read back. A refused edit must leave the file byte for byte as it was.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/file_system.h"
#include "tests/support/child_process.h"
#include "tests/support/test_files.h"

namespace {
namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test_support::ReadAll;
using test_support::Utf8;
using test_support::WriteAll;
using namespace std::chrono_literals;

// Whether a write left one of its temporary files behind in the registry's folder.
bool TemporaryLeftIn(const fs::path& folder) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (Utf8(entry.path().filename()).find(".trovalin-") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// A list of the registry: its text entries; null (as vrpathreg writes an empty list) is none.
std::vector<std::string> Entries(const ordered_json& list) {
    return list.is_null() ? std::vector<std::string>{} : list.get<std::vector<std::string>>();
}

struct Outcome {
    int code = -1;
    std::string output;
};

Outcome RunCheck(const std::vector<std::string>& arguments) {
    auto child = test_support::ChildProcess::Start(TROVALIN_CHECK_PROGRAM, arguments,
                                                   {.ownProcessGroup = false, .mergeErrors = true});
    Outcome run;
    if (!child) {
        ADD_FAILURE() << "cannot start " << TROVALIN_CHECK_PROGRAM;
        return run;
    }
    std::string line;
    while (child->ReadLine(line, 30s)) {
        run.output += line + "\n";
    }
    run.code = child->Wait(30s).value_or(-1000);
    return run;
}

// Whether the system refuses this user a write into a read-only file, or a new file in a read-only
// folder. Root on Linux is let through whatever the mode says; Windows takes a folder's read-only
// mark as no bar to writing in it.
bool ReadOnlyIsEnforced(const fs::path& scratch, bool folder) {
    const fs::path probe = scratch / "probe";
    fs::create_directories(probe);
    if (!folder) {
        std::ofstream(probe / "file") << "x";
    }
    const fs::path locked = folder ? probe : probe / "file";
    fs::permissions(locked,
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    const bool written = std::ofstream(probe / "file", std::ios::app).is_open();
    fs::permissions(locked, fs::perms::owner_write, fs::perm_options::add);
    fs::remove_all(probe);
    return !written;
}

class Registration : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root_ = fs::temp_directory_path() / (std::string("trovalin-reg-") + info->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
        driver_ = root_ / "drivers" / "trovalin_m9";
        fs::create_directories(driver_);
        WriteAll(driver_ / "driver.vrdrivermanifest", R"({ "name": "trovalin_m9" })");
        registry_ = root_ / "config" / "openvr" / "openvrpaths.vrpath";
    }
    void ExpectReadOnlyRefused(bool folderReadOnly);

    void TearDown() override {
        std::error_code error;
        for (const auto& entry : fs::recursive_directory_iterator(root_, error)) {
            fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, error);
        }
        fs::remove_all(root_, error);
    }

    fs::path root_;
    fs::path driver_;
    fs::path registry_;
};

// SteamVR's own registry on a machine with another driver registered: keys vrpathreg does not
// know, numbers and escapes, and two other folders whose order must not change.
constexpr char kSteamVrRegistry[] = R"({
	"config" : [ "/home/u/.local/share/Steam/config" ],
	"external_drivers" : [ "/opt/other_driver", "/opt/third driver" ],
	"jsonid" : "vrpathreg",
	"log" : [ "/home/u/.local/share/Steam/logs" ],
	"runtime" : [ "/home/u/.local/share/Steam/steamapps/common/SteamVR" ],
	"extra" : { "nested": [1, 2.5, -3e2, "\u00e9\n"], "flag": true, "none": null },
	"version" : 1
})";

TEST_F(Registration, RegisterAndUnregisterKeepEverythingElse) {
    struct Case {
        const char* name;
        // The registry before, or none for an absent file and folder.
        std::optional<std::string> before;
        const char* command;
        // The folder as given on the command line, from the driver folder's path.
        std::function<std::string(const fs::path&)> spell;
        const char* said;
        // external_drivers afterwards, "$" standing for the driver folder; none: file unchanged.
        std::optional<std::vector<std::string>> after;
    };
    const auto plain = [](const fs::path& folder) { return Utf8(folder); };
    const auto trailing = [](const fs::path& folder) {
        return Utf8(folder) + Utf8(fs::path("/").make_preferred());
    };
    const auto dotted = [](const fs::path& folder) {
        return Utf8(folder.parent_path() / "." / ".." / "drivers" / folder.filename());
    };
    const std::vector<std::string> others{"/opt/other_driver", "/opt/third driver"};
    // An entry already there, as JSON text (backslashes of Windows paths escaped).
    const std::string registeredJson =
        std::string(R"({"jsonid": "vrpathreg", "external_drivers": [)") +
        ordered_json(Utf8(driver_)).dump() + R"(, "/opt/other_driver"]})";

    const std::vector<Case> cases{
        {"absent file and folder", std::nullopt, "register", plain, "registered", {{"$"}}},
        {"null list",
         R"({"external_drivers": null, "jsonid": "vrpathreg", "version": 1})",
         "register",
         plain,
         "registered",
         {{"$"}}},
        {"no list", R"({"jsonid": "vrpathreg"})", "register", trailing, "registered", {{"$"}}},
        {"other drivers",
         kSteamVrRegistry,
         "register",
         plain,
         "registered",
         {{others[0], others[1], "$"}}},
        {"already there", registeredJson, "register", plain, "already registered", std::nullopt},
        {"already there, trailing separator", registeredJson, "register", trailing,
         "already registered", std::nullopt},
        {"already there, . and ..", registeredJson, "register", dotted, "already registered",
         std::nullopt},
        {"unregister",
         registeredJson,
         "unregister",
         trailing,
         "unregistered",
         {{"/opt/other_driver"}}},
        {"unregister, the last entry",
         std::string(R"({"external_drivers": [)") + ordered_json(Utf8(driver_)).dump() + "]}",
         "unregister", plain, "unregistered", std::vector<std::string>{}},
        {"unregister, not there", kSteamVrRegistry, "unregister", plain, "was not registered",
         std::nullopt},
        {"unregister, null list", R"({"external_drivers": null})", "unregister", plain,
         "was not registered", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(registry_.parent_path().parent_path());
        if (c.before) {
            fs::create_directories(registry_.parent_path());
            WriteAll(registry_, *c.before);
        }
        const Outcome run = RunCheck({c.command, c.spell(driver_), "--registry", Utf8(registry_)});
        EXPECT_EQ(run.code, 0) << run.output;
        EXPECT_EQ(run.output.rfind(c.said, 0), 0u) << run.output;
        EXPECT_NE(run.output.find(Utf8(registry_)), std::string::npos) << run.output;
        EXPECT_FALSE(TemporaryLeftIn(registry_.parent_path()));
        if (!c.after) {
            EXPECT_EQ(ReadAll(registry_), *c.before);
            continue;
        }
        const ordered_json written = ordered_json::parse(ReadAll(registry_));
        std::vector<std::string> expected = *c.after;
        for (std::string& entry : expected) {
            entry = entry == "$" ? Utf8(driver_) : entry;
        }
        EXPECT_EQ(Entries(written["external_drivers"]), expected);
        if (!c.before) {
            EXPECT_EQ(written["jsonid"], "vrpathreg");
            continue;
        }
        // Every other key: the same value, in the same place.
        const ordered_json original = ordered_json::parse(*c.before);
        std::vector<std::string> keysBefore;
        std::vector<std::string> keysAfter;
        for (const auto& [key, value] : original.items()) {
            keysBefore.push_back(key);
            if (key != "external_drivers") {
                EXPECT_EQ(written[key], value) << key;
            }
        }
        for (const auto& [key, value] : written.items()) {
            keysAfter.push_back(key);
        }
        if (!original.contains("external_drivers")) {
            keysBefore.push_back("external_drivers");
        }
        EXPECT_EQ(keysAfter, keysBefore);
    }
}

// Files as vrpathreg and SteamVR write them (jsoncpp's layout: tabs, "key" : value, each list
// entry on a line of its own, null for a list without entries, no line feed at the end). "$"
// stands for where the driver's entry goes.
std::string WrittenBySteamVr(const std::string& drivers) {
    return "{\n"
           "\t\"config\" : \n"
           "\t[\n"
           "\t\t\"/home/u/.local/share/Steam/config\"\n"
           "\t],\n"
           "\t\"external_drivers\" : " +
           drivers +
           ",\n"
           "\t\"jsonid\" : \"vrpathreg\",\n"
           "\t\"log\" : \n"
           "\t[\n"
           "\t\t\"/home/u/.local/share/Steam/logs\"\n"
           "\t],\n"
           "\t\"runtime\" : \n"
           "\t[\n"
           "\t\t\"/home/u/Spiele/caf\\u00e9 \\\"VR\\\"/steamapps/common/SteamVR\"\n"
           "\t],\n"
           "\t\"version\" : 1\n"
           "}";
}

TEST_F(Registration, AFileSteamVrWroteChangesOnlyInTheDriversEntry) {
    struct Case {
        const char* name;
        std::string before;
        std::string registered;
    };
    const std::string entry = "\n\t\t" + ordered_json(Utf8(driver_)).dump(-1, ' ', true);
    const std::vector<Case> cases{
        {"no driver registered", WrittenBySteamVr("null"),
         WrittenBySteamVr("\n\t[" + entry + "\n\t]")},
        {"another driver registered", WrittenBySteamVr("\n\t[\n\t\t\"/opt/other_driver\"\n\t]"),
         WrittenBySteamVr("\n\t[\n\t\t\"/opt/other_driver\"," + entry + "\n\t]")},
    };
    fs::create_directories(registry_.parent_path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteAll(registry_, c.before);
        const Outcome registered =
            RunCheck({"register", Utf8(driver_), "--registry", Utf8(registry_)});
        EXPECT_EQ(registered.code, 0) << registered.output;
        EXPECT_EQ(ReadAll(registry_), c.registered);
        const Outcome removed =
            RunCheck({"unregister", Utf8(driver_), "--registry", Utf8(registry_)});
        EXPECT_EQ(removed.code, 0) << removed.output;
        EXPECT_EQ(ReadAll(registry_), c.before);
    }
}

TEST_F(Registration, LetterCaseCountsWhereTheFileSystemCountsIt) {
    fs::create_directories(registry_.parent_path());
    const std::string before =
        std::string(R"({"external_drivers": [)") + ordered_json(Utf8(driver_)).dump() + "]}";
    WriteAll(registry_, before);
    // The folder must exist for register; on a case-sensitive system it is another folder.
    const std::string shouted = Utf8(driver_.parent_path() / "TROVALIN_M9");
    fs::create_directories(shouted);
    WriteAll(fs::path(shouted) / "driver.vrdrivermanifest", R"({ "name": "trovalin_m9" })");

    const Outcome run = RunCheck({"register", shouted, "--registry", Utf8(registry_)});
    EXPECT_EQ(run.code, 0) << run.output;
    const auto drivers = ordered_json::parse(ReadAll(registry_))["external_drivers"];
    if (platform::kFileNamesIgnoreCase) {
        EXPECT_EQ(run.output.rfind("already registered", 0), 0u) << run.output;
        EXPECT_EQ(drivers.size(), 1u);
    } else {
        EXPECT_EQ(run.output.rfind("registered", 0), 0u) << run.output;
        EXPECT_EQ(drivers.size(), 2u);
    }
}

TEST_F(Registration, RefusedEditsLeaveTheFileAsItWas) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* command;
        int code;
        // In what the program says.
        const char* reason;
        bool unreadable = true;
    };
    const std::string malformed = "{\n\t\"external_drivers\" : [ \"/opt/a\", ]\n}\n";
    const std::string wrongShape = R"({"external_drivers": "/opt/a"})";
    const fs::path parent = registry_.parent_path();
    const std::vector<Case> cases{
        {"malformed JSON", [&] { WriteAll(registry_, malformed); }, "register", 1, "line 2"},
        {"malformed JSON, unregister", [&] { WriteAll(registry_, malformed); }, "unregister", 1,
         "not valid JSON"},
        {"a list that is not one", [&] { WriteAll(registry_, wrongShape); }, "register", 1,
         "not a list"},
        {"the registry is a folder", [&] { fs::create_directories(registry_ / "x"); }, "register",
         1, "is a folder"},
        {"its folder cannot be made",
         [&] {
             fs::remove_all(parent);
             WriteAll(parent, "a file where the folder should be");
         },
         "register", 1, "cannot be created", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(parent);
        fs::create_directories(parent);
        c.arrange();
        const std::string before = fs::is_regular_file(registry_) ? ReadAll(registry_) : "";
        const Outcome run = RunCheck({c.command, Utf8(driver_), "--registry", Utf8(registry_)});
        EXPECT_EQ(run.code, c.code) << run.output;
        EXPECT_NE(run.output.find(c.reason), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("left as it was"), std::string::npos) << run.output;
        // A registry that cannot be read comes with the way out.
        if (c.unreadable) {
            EXPECT_NE(run.output.find("then run this again"), std::string::npos) << run.output;
        }
        if (fs::is_regular_file(registry_)) {
            EXPECT_EQ(ReadAll(registry_), before);
        }
        EXPECT_FALSE(TemporaryLeftIn(parent));
        fs::remove_all(parent);
    }
}

// The registry, or its folder, made read-only: the program refuses, and the file stays as it was.
void Registration::ExpectReadOnlyRefused(bool folderReadOnly) {
    const fs::path parent = registry_.parent_path();
    fs::create_directories(parent);
    WriteAll(registry_, kSteamVrRegistry);
    const fs::path locked = folderReadOnly ? parent : registry_;
    fs::permissions(locked,
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    const Outcome run = RunCheck({"register", Utf8(driver_), "--registry", Utf8(registry_)});
    fs::permissions(locked, fs::perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(run.code, 1) << run.output;
    EXPECT_NE(run.output.find("writable"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("left as it was"), std::string::npos) << run.output;
    EXPECT_EQ(ReadAll(registry_), kSteamVrRegistry);
}

// Where the system lets this user write whatever the mode says, the refused write is still shown,
// for every user, by the folder that cannot be made (RefusedEditsLeaveTheFileAsItWas).
TEST_F(Registration, ReadOnlyFileIsRefused) {
    // Windows keeps every user, administrators too, from replacing a file marked read-only, and
    // so does the program; Wine run as root lets a plain write through all the same.
    if (!TROVALIN_WINDOWS && !ReadOnlyIsEnforced(root_, false)) {
        GTEST_SKIP() << "this user writes to read-only files (root on Linux)";
    }
    ExpectReadOnlyRefused(false);
}

TEST_F(Registration, ReadOnlyFolderIsRefused) {
    if (!ReadOnlyIsEnforced(root_, true)) {
        GTEST_SKIP() << "this user writes in read-only folders (root on Linux; Windows does not "
                        "mark folders read-only)";
    }
    ExpectReadOnlyRefused(true);
}

TEST_F(Registration, BadUsageAndQueries) {
    fs::create_directories(registry_.parent_path());
    WriteAll(registry_, kSteamVrRegistry);
    const std::string file = Utf8(registry_);
    struct Case {
        std::vector<std::string> arguments;
        int code;
        const char* said;
    };
    const std::vector<Case> cases{
        {{"register", Utf8(root_), "--registry", file}, 2, "not a driver folder"},
        {{"register", "--registry", file}, 2, "needs a driver folder"},
        {{"register", Utf8(driver_), "--registry"}, 2, "needs a file"},
        {{"unregister", Utf8(driver_), "--bogus"}, 2, "unknown option"},
        {{"is-registered", Utf8(driver_), "--registry", file}, 1, "not registered"},
        {{"is-registered", "/opt/other_driver", "--registry=" + file}, 0, "registered"},
        {{"registry-runtime", "--registry", file},
         0,
         "/home/u/.local/share/Steam/steamapps/common/SteamVR\n"},
        // The option before the folder, and the parser's edges around the commands.
        {{"is-registered", "--registry", file, "/opt/other_driver"}, 0, "registered"},
        {{"register", Utf8(driver_), "--registry="}, 2, "needs a file"},
        {{"register", Utf8(driver_), "--registry", file, "--registry", file}, 2, "given twice"},
        {{"is-registered", Utf8(driver_), "register", "--registry", file}, 2, "unexpected"},
        {{"register", Utf8(driver_), "--registry", file, "--json"}, 2, "unknown option --json"},
        {{"--no-bluetooth", "register", Utf8(driver_), "--registry", file}, 2, "--no-bluetooth"},
        {{"steamvr-name", Utf8(driver_), "--registry", file}, 2, "unknown option --registry"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.front() + " " + std::to_string(c.arguments.size()));
        const Outcome run = RunCheck(c.arguments);
        EXPECT_EQ(run.code, c.code) << run.output;
        EXPECT_NE(run.output.find(c.said), std::string::npos) << run.output;
    }
    EXPECT_EQ(ReadAll(registry_), kSteamVrRegistry);
}

}  // namespace
