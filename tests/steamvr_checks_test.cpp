// The SteamVR side of trovalin_check over fixture driver folders and path registries: each fault
// gives its own failed check with a remedy, and nothing else fails with it.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "check/check_item.h"
#include "check/json_report.h"
#include "check/steamvr_checks.h"
#include "platform/shared_memory.h"
#include "shared/pose_block.h"
#include "shared/product_names.h"
#include "tests/support/child_process.h"
#include "tests/support/test_files.h"

namespace {
namespace fs = std::filesystem;
using test_support::Utf8;
using test_support::WriteAll;
using trovalin::check::CheckItem;
using trovalin::check::Outcome;
using trovalin::check::OutcomeName;
using namespace std::chrono_literals;

// Records one run of the checks. Items are keyed by id, so an id reported twice leaves two entries
// in started but one in items, which the size comparison in Run then shows.
class Collector final : public trovalin::check::Observer {
public:
    // The id arrives as a view, so it is copied into a string that stays valid after the call.
    void Started(std::string_view id, std::string_view) override { started.emplace_back(id); }
    void Progress(std::string_view, double, std::string_view) override {}
    void Finished(const CheckItem& item) override { items[item.id] = item; }
    void NotificationReceived(const trovalin::check::NotificationSeen&) override {}

    std::vector<std::string> started;
    std::map<std::string, CheckItem> items;
};

// Removes a fixture tree. Files copied from a read-only source (the SDK's library) stay read-only,
// which Windows will not delete until they are made writable.
void RemoveTree(const fs::path& root) {
    // The error_code overloads keep a missing root from throwing: the iterator is then already at
    // its end and nothing is removed. SetUp relies on this, since the folder normally does not
    // exist yet.
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(root, error)) {
        // The add option puts the write bit on top of the permissions already there instead of
        // replacing them.
        fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add, error);
    }
    fs::remove_all(root, error);
}

// Gives a path as a JSON string, quotes included. Backslashes are escaped on the way, so C:\a
// becomes "C:\\a" and a Windows path can be pasted into the registry text as it is.
std::string Quoted(const fs::path& path) {
    return nlohmann::json(Utf8(path)).dump();
}

constexpr char kManifest[] = R"({ "alwaysActivate": true, "name": "trovalin_m9" })";

// A complete driver folder: what the release puts in it, the client library being any file
// without the stand-in's marker.
void MakeDriverFolder(const fs::path& folder) {
    const fs::path bin = folder / "bin" / trovalin::kDriverBinFolder;
    WriteAll(folder / "driver.vrdrivermanifest", kManifest);
    WriteAll(bin / trovalin::kDriverLibraryName, "library");
    fs::create_directories(bin);
    // The relay has to be a real program, because the relay_starts check is expected to pass with
    // it; the files around it are only text. This copy has no overwrite option and throws if the
    // target exists, so a caller clears the old tree first.
    fs::copy_file(TROVALIN_RELAY_VERSION, bin / trovalin::kRelayExecutableName);
    WriteAll(bin / trovalin::kClientLibraryName, "a client library");
    WriteAll(folder / "resources/input/trovalin_m9_controller_profile.json", R"({"x": 1})");
}

// Gives each test its own tree under the temporary folder, holding a driver folder and a path
// registry. SetUp only settles the paths; a test creates the files with MakeDriverFolder and
// Register, changes what it wants to show, and then calls Run.
class SteamVrChecks : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The test's name is part of the path, so tests of this fixture do not share a tree.
        root_ = fs::temp_directory_path() / (std::string("trovalin-svr-") + info->name());
        RemoveTree(root_);
        folder_ = root_ / "release" / "trovalin_m9";
        registry_ = root_ / "openvrpaths.vrpath";
        // No block left over from another test.
        platform::SharedMemoryApi& memory = platform::SystemSharedMemory();
        platform::MappingHandle stale = memory.Create(trovalin::kPoseBlockName, 1024);
        memory.Close(stale, trovalin::kPoseBlockName);
    }
    void TearDown() override { RemoveTree(root_); }

    // Writes a whole registry file. Two folders a and b with no runtime give {"runtime": [],
    // "external_drivers": ["a", "b"]}: an empty runtime becomes an empty list, not a list holding
    // an empty path.
    void Register(const std::vector<fs::path>& folders, const fs::path& runtime = {}) {
        std::string list;
        for (const fs::path& folder : folders) {
            list += (list.empty() ? "" : ", ") + Quoted(folder);
        }
        WriteAll(registry_, "{\"runtime\": [" + (runtime.empty() ? "" : Quoted(runtime)) +
                                "], \"external_drivers\": [" + list + "]}");
    }

    // Runs the checks over the fixture's folder and registry with a fresh collector and returns
    // the finished items by id. The overall result goes through the pointer, for tests that ask
    // for it.
    std::map<std::string, CheckItem> Run(bool* passed = nullptr) {
        Collector collector;
        const bool result = trovalin::check::RunSteamVrChecks({folder_, registry_}, collector);
        if (passed != nullptr) {
            *passed = result;
        }
        // These two rules are tested on every run, whatever the test is about: each check that
        // starts also finishes, and a failure or warning comes with a remedy.
        EXPECT_EQ(collector.started.size(), collector.items.size());
        for (const auto& [id, item] : collector.items) {
            if (item.outcome == Outcome::Failed || item.outcome == Outcome::Warning) {
                EXPECT_FALSE(item.remedy.empty()) << id;
            }
        }
        return collector.items;
    }

    // The other two paths lie below root_, so removing root_ clears everything a test has made.
    fs::path root_;
    fs::path folder_;
    fs::path registry_;
};

TEST_F(SteamVrChecks, ACompleteRegisteredFolderPasses) {
    MakeDriverFolder(folder_);
    fs::create_directories(root_ / "SteamVR");
    // Our folder stands second, so its place in the list must not matter. The other driver's
    // folder is never created, and must not count as a copy of ours. The runtime folder does
    // exist, as a missing one would turn "registered" into a warning.
    Register({root_ / "other_driver", folder_}, root_ / "SteamVR");
    bool passed = false;
    const auto items = Run(&passed);
    EXPECT_TRUE(passed);
    // The pose_block check is not in this list; its states have a test of their own.
    for (const char* id :
         {"driver_folder", "client_library", "relay_starts", "registered", "other_copies"}) {
        ASSERT_TRUE(items.count(id)) << id;
        EXPECT_EQ(OutcomeName(items.at(id).outcome), std::string("passed"))
            << id << ": " << items.at(id).detail;
    }
    EXPECT_NE(items.at("registered").detail.find(Utf8(registry_)), std::string::npos);
}

// Registered by the install script before SteamVR ever ran for this user, or with its folder gone
// since: the registration stands, but nothing will load it until SteamVR is there.
TEST_F(SteamVrChecks, ARegistrationWithoutSteamVrIsAWarning) {
    MakeDriverFolder(folder_);
    // The empty path writes an empty runtime list, the state before SteamVR has run; the second is
    // listed but never created, the state after its folder has gone.
    for (const fs::path& runtime : {fs::path(), root_ / "SteamVR-gone"}) {
        SCOPED_TRACE(Utf8(runtime));
        Register({folder_}, runtime);
        bool passed = false;
        const auto items = Run(&passed);
        EXPECT_TRUE(passed) << "a warning is no failure";
        const CheckItem& item = items.at("registered");
        EXPECT_EQ(OutcomeName(item.outcome), std::string("warning")) << item.detail;
        EXPECT_NE(item.detail.find("SteamVR was not found"), std::string::npos) << item.detail;
        EXPECT_NE(item.remedy.find("start it once"), std::string::npos) << item.remedy;
    }
}

TEST_F(SteamVrChecks, EachFaultFailsItsOwnCheck) {
    // Only a path, so it stays right for the lambdas below although the folder itself is removed
    // and built again for each case.
    const fs::path bin = folder_ / "bin" / trovalin::kDriverBinFolder;
    struct Case {
        const char* name;
        // Breaks one thing in a folder and registry that are otherwise complete. It is a
        // std::function because the lambdas capture the fixture and bin.
        std::function<void()> arrange;
        const char* id;
        const char* outcome;
        // In the check's detail or lines.
        const char* found;
    };
    const std::vector<Case> cases{
        {"manifest of another driver",
         [&] { WriteAll(folder_ / "driver.vrdrivermanifest", R"({"name": "other"})"); },
         "driver_folder", "failed", "names the driver \"other\""},
        {"manifest not JSON", [&] { WriteAll(folder_ / "driver.vrdrivermanifest", "{name"); },
         "driver_folder", "failed", "not valid JSON"},
        {"no manifest", [&] { fs::remove(folder_ / "driver.vrdrivermanifest"); }, "driver_folder",
         "failed", "driver.vrdrivermanifest is missing"},
        {"no relay", [&] { fs::remove(bin / trovalin::kRelayExecutableName); }, "driver_folder",
         "failed", trovalin::kRelayExecutableName},
        {"no driver library", [&] { fs::remove(bin / trovalin::kDriverLibraryName); },
         "driver_folder", "failed", trovalin::kDriverLibraryName},
        {"no input profile", [&] { fs::remove_all(folder_ / "resources"); }, "driver_folder",
         "failed", "trovalin_m9_controller_profile.json is missing"},
        {"no folder at all", [&] { fs::remove_all(folder_); }, "driver_folder", "failed",
         "no folder"},
        {"no client library", [&] { fs::remove(bin / trovalin::kClientLibraryName); },
         "client_library", "failed", "is missing"},
        // The relay as built, beside a client library the system cannot load.
        {"a relay that cannot load",
         [&] {
             // MakeDriverFolder has already put a working relay here, so the copy must be allowed
             // to replace it.
             fs::copy_file(TROVALIN_RELAY, bin / trovalin::kRelayExecutableName,
                           fs::copy_options::overwrite_existing);
         },
         "relay_starts", "failed", "cannot start"},
        {"not registered", [&] { Register({root_ / "other_driver"}); }, "registered", "failed",
         "is not registered"},
        {"no registry", [&] { fs::remove(registry_); }, "registered", "failed", "no path registry"},
        {"registry not JSON", [&] { WriteAll(registry_, "{\"external_drivers\": [,]}"); },
         "registered", "failed", "line 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from an empty tree, so one case's damage cannot reach the next. The
        // order matters: arrange comes last because it damages what the two calls before it have
        // written.
        fs::remove_all(root_);
        MakeDriverFolder(folder_);
        Register({folder_});
        c.arrange();
        // Starts as the opposite of what is expected, so the expectation below holds only if the
        // run really reported a failure.
        bool passed = true;
        const auto items = Run(&passed);
        EXPECT_FALSE(passed);
        ASSERT_TRUE(items.count(c.id));
        const CheckItem& item = items.at(c.id);
        EXPECT_EQ(OutcomeName(item.outcome), std::string(c.outcome)) << item.detail;
        // A check may name its fault in the detail or in one of its lines, so both are joined
        // before the search.
        std::string said = item.detail;
        for (const std::string& line : item.lines) {
            said += "\n" + line;
        }
        EXPECT_NE(said.find(c.found), std::string::npos) << said;
        // The other checks of the driver folder and the registry are not dragged down with it,
        // except those that need what is missing.
        for (const auto& [id, other] : items) {
            // Only failures count here; another check may still warn. With "no relay", for
            // example, a failed relay_starts would break the test, while with "no folder at all"
            // client_library and registered may fail as well.
            if (id != c.id && other.outcome == Outcome::Failed) {
                const bool follows = std::string(c.name) == "no folder at all" &&
                                     (id == "client_library" || id == "registered");
                EXPECT_TRUE(follows) << id << " failed too: " << other.detail;
            }
        }
    }
}

TEST_F(SteamVrChecks, TheBuildsStandInClientLibraryIsToldApartFromValves) {
    struct Case {
        const char* name;
        fs::path library;
        const char* outcome;
        const char* detail;
    };
    std::vector<Case> cases;
    // A build on the SDK's headers has no stand-in; every other build has one.
    if (!std::string(TROVALIN_STANDIN_CLIENT_LIBRARY).empty()) {
        cases.push_back({"stand-in", TROVALIN_STANDIN_CLIENT_LIBRARY, "failed",
                         "this is the build's stand-in, the pose will not follow in a real "
                         "SteamVR"});
    }
    if (!std::string(TROVALIN_VALVE_CLIENT_LIBRARY).empty()) {
        cases.push_back({"Valve's", TROVALIN_VALVE_CLIENT_LIBRARY, "passed", "Valve's"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // RemoveTree is used here because the library copied by the case before may be read-only.
        RemoveTree(root_);
        MakeDriverFolder(folder_);
        Register({folder_});
        fs::copy_file(c.library,
                      folder_ / "bin" / trovalin::kDriverBinFolder / trovalin::kClientLibraryName,
                      fs::copy_options::overwrite_existing);
        const auto items = Run();
        const CheckItem& item = items.at("client_library");
        EXPECT_EQ(OutcomeName(item.outcome), std::string(c.outcome));
        EXPECT_NE(item.detail.find(c.detail), std::string::npos) << item.detail;
    }
    if (std::string(TROVALIN_VALVE_CLIENT_LIBRARY).empty()) {
        GTEST_SKIP() << "no OpenVR SDK: Valve's client library is shown passing only with one";
    }
}

TEST_F(SteamVrChecks, OtherRegisteredCopiesOfTheDriverAreAWarning) {
    MakeDriverFolder(folder_);
    const fs::path oldCopy = root_ / "old" / "trovalin_m9";
    const fs::path otherDriver = root_ / "other_driver";
    const fs::path steamVr = root_ / "SteamVR";
    // This copy is not listed under external_drivers; the check can find it only through the
    // runtime folder.
    const fs::path bundled = steamVr / "drivers" / "trovalin_m9";
    WriteAll(oldCopy / "driver.vrdrivermanifest", kManifest);
    WriteAll(otherDriver / "driver.vrdrivermanifest", R"({"name": "other"})");
    WriteAll(bundled / "driver.vrdrivermanifest", kManifest);
    // A folder of the driver's name that was moved away, and one of another name that is gone.
    const fs::path moved = root_ / "moved" / "trovalin_m9";
    // Neither this folder nor the moved one is created, so there is no manifest to read and only
    // the folder's own name can tell whose it was.
    const fs::path otherGone = root_ / "gone" / "other_driver";
    // Our folder spelt with a trailing separator is no other copy.
    Register({oldCopy, otherDriver, moved, otherGone,
              Utf8(folder_) + Utf8(fs::path("/").make_preferred())},
             steamVr);

    bool passed = false;
    const auto items = Run(&passed);
    EXPECT_TRUE(passed) << "a warning is no failure";
    const CheckItem& item = items.at("other_copies");
    EXPECT_EQ(OutcomeName(item.outcome), std::string("warning"));
    // The comparison is exact, order included. Of the five registered folders and the bundled one,
    // three are reported; the other driver, the vanished other driver and our own folder must not
    // appear.
    EXPECT_EQ(item.lines, (std::vector<std::string>{Utf8(oldCopy), Utf8(bundled),
                                                    Utf8(moved) + " (no longer there)"}));
    EXPECT_EQ(OutcomeName(items.at("registered").outcome), std::string("passed"));
}

TEST_F(SteamVrChecks, ThePoseBlocksNameIsFreeHeldByAServerOrLeftBehind) {
    MakeDriverFolder(folder_);
    Register({folder_});
    platform::SharedMemoryApi& memory = platform::SystemSharedMemory();

    // SetUp has cleared the name, so the first state is the free one. The steps build on each
    // other: first no block, then a block without a server, then the same block with a server
    // running.
    EXPECT_EQ(OutcomeName(Run().at("pose_block").outcome), std::string("passed"));
    EXPECT_NE(Run().at("pose_block").detail.find("free"), std::string::npos);

    platform::MappingHandle block = memory.Create(trovalin::kPoseBlockName, 1024);
    ASSERT_TRUE(block.valid);
    // The item is copied, not bound to a reference: Run returns its map by value, and that map is
    // gone at the end of this statement.
    const CheckItem leftBehind = Run().at("pose_block");
    EXPECT_EQ(OutcomeName(leftBehind.outcome), std::string("warning"));
    EXPECT_NE(leftBehind.detail.find("left behind"), std::string::npos) << leftBehind.detail;

    // The block stays the test's own throughout. What changes the answer from left behind to held
    // is a running process with the server's name.
    auto server =
        test_support::StartNamed(TROVALIN_FAKE_VRSERVER, trovalin::kServerProcessName, {"idle"});
    std::string line;
    // Waiting for "ready" makes sure the process is up before the check looks for it. A server
    // that did not start is null and stops the condition before it is used.
    ASSERT_TRUE(server && server->ReadLine(line, 10s) && line == "ready");
    const CheckItem held = Run().at("pose_block");
    EXPECT_EQ(OutcomeName(held.outcome), std::string("passed"));
    EXPECT_NE(held.detail.find("held by a running SteamVR server"), std::string::npos)
        << held.detail;
    // The server's input is closed before the wait for its exit, and the block is given up last,
    // so the name is not left taken for a later test.
    server->CloseInput();
    server->Wait(10s);
    memory.Close(block, trovalin::kPoseBlockName);
}

}  // namespace
