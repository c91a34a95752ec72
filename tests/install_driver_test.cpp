// The install-driver scripts (bash on Linux, install-driver.cmd under Windows' cmd), run from a
// release folder laid out as the archives lay it out: they use SteamVR's vrpathreg when they find
// it (here a stand-in that records its arguments), otherwise trovalin_check beside them, and then
// say whether the folder is registered.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "check/path_registry.h"
#include "check/steamvr_folder_name.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "tests/support/child_process.h"
#include "tests/support/test_files.h"

namespace {
namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test_support::ReadAll;
using test_support::Utf8;
using test_support::WriteAll;
using trovalin::check::FolderNaming;
using trovalin::check::IsPlainAscii;
using trovalin::check::NormalFolder;
using trovalin::check::PathFromUtf8;
using trovalin::check::SameFolder;
using trovalin::check::SystemFolderNaming;
using namespace std::chrono_literals;

// The parts of a list the build hands over, separated by '|'.
std::vector<std::string> Split(const std::string& list) {
    std::vector<std::string> items;
    std::string::size_type start = 0;
    while (start < list.size()) {
        const auto end = list.find('|', start);
        items.push_back(list.substr(start, end - start));
        start = end == std::string::npos ? list.size() : end + 1;
    }
    return items;
}

struct Outcome {
    int code = -1;
    std::string output;
};

class InstallDriver : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root_ = fs::temp_directory_path() / (std::string("trovalin-inst-") + info->name());
        fs::remove_all(root_);
        registry_ = root_ / "config" / "openvrpaths.vrpath";
        log_ = root_ / "vrpathreg.log";
        LayOutRelease(root_ / "release");
        // Nothing of this machine's own: no SteamVR named, no Steam in the home folder, the
        // registry a file of the test's.
        platform::SetEnvironmentValue("VR_PATHREG_OVERRIDE", Utf8(registry_).c_str());
        platform::SetEnvironmentValue("STEAMVR", nullptr);
        if (!TROVALIN_WINDOWS) {
            // (Wine itself lives by HOME: the Windows build leaves it alone.)
            platform::SetEnvironmentValue("HOME", Utf8(root_ / "home").c_str());
        }
        platform::SetEnvironmentValue("TROVALIN_FAKE_VRPATHREG_LOG", Utf8(log_).c_str());
        platform::SetEnvironmentValue("TROVALIN_FAKE_VRPATHREG_IDLE", nullptr);
    }
    void TearDown() override {
        std::error_code error;
        fs::remove_all(root_, error);
    }

    // The script, the check program and the driver folder, as the archive lays them out.
    void LayOutRelease(const fs::path& release) {
        release_ = release;
        folder_ = release_ / "trovalin_m9";
        WriteAll(folder_ / "driver.vrdrivermanifest", R"({ "name": "trovalin_m9" })");
        const fs::path script = TROVALIN_INSTALL_SCRIPT;
        fs::copy_file(script, release_ / script.filename());
        script_ = release_ / script.filename();
        for (const std::string& file : Split(TROVALIN_CHECK_FILES)) {
            fs::copy_file(file, release_ / fs::path(file).filename());
        }
    }

    // A SteamVR folder whose vrpathreg is the recording stand-in.
    void MakeSteamVr(const fs::path& steamVr) {
        const fs::path program = TROVALIN_FAKE_VRPATHREG;
        if (TROVALIN_WINDOWS) {
            fs::create_directories(steamVr / "bin" / "win64");
            fs::copy_file(program, steamVr / "bin" / "win64" / "vrpathreg.exe");
        } else {
            WriteAll(steamVr / "bin" / "vrpathreg.sh",
                     "#!/bin/sh\nexec '" + Utf8(program) + "' \"$@\"\n");
            fs::permissions(steamVr / "bin" / "vrpathreg.sh", fs::perms::owner_all,
                            fs::perm_options::add);
        }
    }

    void WriteRegistry(const std::vector<fs::path>& drivers, const fs::path& runtime = {}) {
        ordered_json registry{{"jsonid", "vrpathreg"},
                              {"runtime", ordered_json::array()},
                              {"external_drivers", ordered_json::array()},
                              {"version", 1}};
        if (!runtime.empty()) {
            registry["runtime"].push_back(Utf8(runtime));
        }
        for (const fs::path& driver : drivers) {
            registry["external_drivers"].push_back(Utf8(driver));
        }
        WriteAll(registry_, registry.dump(1, '\t'));
    }

    Outcome RunScript(std::vector<std::string> arguments) {
        std::vector<std::string> command = Split(TROVALIN_SCRIPT_SHELL);
        // Windows' cmd takes any slash on its command line for a switch, its own name included.
        const std::string shell = Utf8(fs::path(command.front()).make_preferred());
        command.erase(command.begin());
        command.push_back(Utf8(script_));
        command.insert(command.end(), arguments.begin(), arguments.end());
        auto child = test_support::ChildProcess::Start(shell, command, {.mergeErrors = true});
        Outcome outcome;
        if (!child) {
            ADD_FAILURE() << "cannot start " << shell;
            return outcome;
        }
        // Started on its own, the Windows script waits for a key at the end: there is none.
        child->CloseInput();
        std::string line;
        while (child->ReadLine(line, 60s)) {
            outcome.output += line + "\n";
        }
        outcome.code = child->Wait(60s).value_or(-1000);
        return outcome;
    }

    // The registry's external_drivers, none when the file is absent.
    std::optional<std::vector<std::string>> Registered() const {
        if (!fs::exists(registry_)) {
            return std::nullopt;
        }
        // (vrpathreg writes a list without entries as null.)
        const ordered_json drivers = ordered_json::parse(ReadAll(registry_))["external_drivers"];
        return drivers.is_null() ? std::vector<std::string>{}
                                 : drivers.get<std::vector<std::string>>();
    }

    // The stand-in vrpathreg's calls: its command and the folder it was given.
    std::vector<std::pair<std::string, std::string>> VrPathRegCalls() const {
        std::vector<std::pair<std::string, std::string>> calls;
        std::ifstream in(log_);
        std::string line;
        while (std::getline(in, line)) {
            const auto space = line.find(' ');
            calls.emplace_back(line.substr(0, space),
                               space == std::string::npos ? "" : line.substr(space + 1));
        }
        return calls;
    }

    fs::path root_;
    fs::path release_;
    fs::path folder_;
    fs::path script_;
    fs::path registry_;
    fs::path log_;
};

TEST_F(InstallDriver, WithoutSteamVrTheCheckProgramRegistersTheFolderBesideTheScript) {
    const Outcome installed = RunScript({});
    EXPECT_EQ(installed.code, 0) << installed.output;
    EXPECT_NE(installed.output.find("vrpathreg was not found"), std::string::npos);
    EXPECT_NE(installed.output.find("is registered with SteamVR"), std::string::npos);
    ASSERT_TRUE(Registered());
    ASSERT_EQ(Registered()->size(), 1u);
    EXPECT_TRUE(SameFolder(PathFromUtf8(Registered()->front()), folder_));

    const Outcome again = RunScript({});
    EXPECT_EQ(again.code, 0) << again.output;
    EXPECT_NE(again.output.find("already registered"), std::string::npos) << again.output;
    EXPECT_EQ(Registered()->size(), 1u);

    const Outcome removed = RunScript({"--uninstall"});
    EXPECT_EQ(removed.code, 0) << removed.output;
    EXPECT_NE(removed.output.find("no longer registered"), std::string::npos) << removed.output;
    EXPECT_TRUE(Registered()->empty());
    EXPECT_TRUE(VrPathRegCalls().empty());
    if (TROVALIN_WINDOWS) {
        // Started as a double-click starts it (Wine's console cannot tell), its window waits for
        // a key after the result.
        const auto prompt = removed.output.rfind("Press");
        ASSERT_NE(prompt, std::string::npos) << removed.output;
        EXPECT_GT(prompt, removed.output.find("no longer registered")) << removed.output;
        const Outcome scripted = RunScript({"/nopause"});
        EXPECT_EQ(scripted.code, 0) << scripted.output;
        EXPECT_EQ(scripted.output.find("Press"), std::string::npos) << scripted.output;
    }
}

// A folder whose path has letters outside ASCII, as a user's own folder often has. SteamVR on
// Windows cannot load a driver from it, so there it is registered by its short name, by the check
// program and by vrpathreg alike, and an entry under the long name from before is replaced; on
// Linux it is registered as it is. Uninstalling finds it by either name.
TEST_F(InstallDriver, AFolderWithLettersOutsideAsciiIsRegisteredUnderANameSteamVrLoads) {
    LayOutRelease(root_ / PathFromUtf8("Zubeh\xC3\xB6r \xC3\xBC \xE6\x97\xA5\xE6\x9C\xAC") /
                  "trovalin_m9-win64");
    const FolderNaming naming = SystemFolderNaming();
    fs::path expected = folder_;
    if (naming.asciiOnly) {
        const auto shortName = platform::ShortPathName(folder_);
        ASSERT_TRUE(shortName) << "this volume keeps no short names";
        expected = *shortName;
    }
    MakeSteamVr(root_ / "SteamVR");
    struct Case {
        const char* name;
        bool vrpathreg;
        std::vector<fs::path> before;
    };
    const Case cases[] = {
        {"by the check program", false, {}},
        {"by vrpathreg", true, {}},
        {"by the check program, over the long name", false, {folder_}},
        {"by vrpathreg, over the long name", true, {folder_}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::SetEnvironmentValue("STEAMVR",
                                      c.vrpathreg ? Utf8(root_ / "SteamVR").c_str() : nullptr);
        WriteRegistry(c.before);
        const Outcome installed = RunScript({});
        EXPECT_EQ(installed.code, 0) << installed.output;
        ASSERT_TRUE(Registered());
        ASSERT_EQ(Registered()->size(), 1u) << installed.output;
        EXPECT_EQ(NormalFolder(PathFromUtf8(Registered()->front())), NormalFolder(expected));
        if (naming.asciiOnly) {
            EXPECT_TRUE(IsPlainAscii(Registered()->front())) << Registered()->front();
        }

        WriteRegistry(c.before.empty() ? std::vector<fs::path>{expected}
                                       : std::vector<fs::path>{folder_, expected});
        const Outcome removed = RunScript({"--uninstall"});
        EXPECT_EQ(removed.code, 0) << removed.output;
        EXPECT_TRUE(Registered()->empty()) << removed.output;
    }
}

TEST_F(InstallDriver, SteamVrsVrPathRegIsPreferredWhereverItIsFound) {
    const fs::path other = root_ / "elsewhere" / "trovalin_m9";
    WriteAll(other / "driver.vrdrivermanifest", R"({ "name": "trovalin_m9" })");
    struct Case {
        const char* name;
        // Where SteamVR is: named by the registry's runtime entry ("runtime"), by $STEAMVR
        // ("env"), in the usual Steam folder ("steam"), in a library that folder's
        // libraryfolders.vdf lists ("library").
        const char* steamVr;
        std::vector<std::string> arguments;
        bool registeredBefore;
        // The stand-in's call expected: its command, or "" for none.
        const char* call;
        const fs::path* folder;
        bool registeredAfter;
    };
    const std::vector<Case> cases{
        {"from the runtime entry", "runtime", {}, false, "adddriver", &folder_, true},
        {"from $STEAMVR", "env", {}, false, "adddriver", &folder_, true},
        {"a folder named", "runtime", {Utf8(other)}, false, "adddriver", &other, true},
        {"uninstall", "runtime", {"--uninstall"}, true, "removedriver", &folder_, false},
        {"not when told", "runtime", {"--no-vrpathreg"}, false, "", &folder_, true},
        {"in the usual Steam folder", "steam", {}, false, "adddriver", &folder_, true},
        {"in a Steam library", "library", {}, false, "adddriver", &folder_, true},
    };
    // The usual Steam folder: under the home folder on Linux, under Program Files (x86) on
    // Windows; both point into the test's own folder here.
    const fs::path steam = TROVALIN_WINDOWS ? root_ / "programs" / "Steam"
                                            : root_ / "home" / ".local" / "share" / "Steam";
    platform::SetEnvironmentValue("ProgramFiles(x86)", Utf8(root_ / "programs").c_str());
    const fs::path library = root_ / "library";
    const auto inLibrary = [](const fs::path& folder) {
        return folder / "steamapps" / "common" / "SteamVR";
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_ / "SteamVR");
        fs::remove_all(steam);
        fs::remove_all(library);
        fs::remove(log_);
        const std::string where = c.steamVr;
        fs::path steamVr = root_ / "SteamVR";
        if (where == "steam") {
            steamVr = inLibrary(steam);
        } else if (where == "library") {
            steamVr = inLibrary(library);
            // As Steam writes it: JSON-like text, backslashes doubled.
            std::string path = ordered_json(Utf8(library)).dump();
            WriteAll(steam / "steamapps" / "libraryfolders.vdf",
                     "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t" + path +
                         "\n\t\t\"label\"\t\t\"\"\n\t}\n}\n");
        }
        MakeSteamVr(steamVr);
        platform::SetEnvironmentValue("STEAMVR", where == "env" ? Utf8(steamVr).c_str() : nullptr);
        WriteRegistry(
            c.registeredBefore ? std::vector<fs::path>{*c.folder} : std::vector<fs::path>{},
            where == "runtime" ? steamVr : fs::path());

        const Outcome run = RunScript(c.arguments);
        EXPECT_EQ(run.code, 0) << run.output;
        const auto calls = VrPathRegCalls();
        if (std::string(c.call).empty()) {
            EXPECT_TRUE(calls.empty());
        } else {
            ASSERT_EQ(calls.size(), 1u) << run.output;
            EXPECT_EQ(calls[0].first, c.call);
            EXPECT_TRUE(SameFolder(PathFromUtf8(calls[0].second), *c.folder)) << calls[0].second;
            EXPECT_NE(run.output.find("Using SteamVR's"), std::string::npos) << run.output;
        }
        const auto drivers = Registered();
        ASSERT_TRUE(drivers);
        EXPECT_EQ(drivers->size(), c.registeredAfter ? 1u : 0u) << run.output;
    }
}

TEST_F(InstallDriver, FailuresAreReportedAndTheRegistryIsLeftAsItWas) {
    const std::string malformed = "{ \"external_drivers\": [ }";
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        // A vrpathreg that reports success without registering anything.
        bool idleVrPathReg;
        std::string registry;
        int code;
        const char* said;
    };
    const std::vector<Case> cases{
        {"malformed registry", {}, false, malformed, 1, "not valid JSON"},
        {"vrpathreg that registers nothing", {}, true, "", 1, "still not registered"},
        {"not a driver folder", {Utf8(root_)}, false, "", 2, "not a driver folder"},
        {"no such folder", {Utf8(root_ / "missing")}, false, "", 2, "no folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_ / "SteamVR");
        fs::remove(registry_);
        platform::SetEnvironmentValue("TROVALIN_FAKE_VRPATHREG_IDLE",
                                      c.idleVrPathReg ? "1" : nullptr);
        if (c.idleVrPathReg) {
            MakeSteamVr(root_ / "SteamVR");
            WriteRegistry({}, root_ / "SteamVR");
        } else if (!c.registry.empty()) {
            WriteAll(registry_, c.registry);
        }
        const std::string before = fs::exists(registry_) ? ReadAll(registry_) : "";
        const Outcome run = RunScript(c.arguments);
        EXPECT_EQ(run.code, c.code) << run.output;
        EXPECT_NE(run.output.find(c.said), std::string::npos) << run.output;
        EXPECT_EQ(fs::exists(registry_) ? ReadAll(registry_) : "", before);
    }
}

}  // namespace
