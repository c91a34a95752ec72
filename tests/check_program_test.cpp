// trovalin_check run as a person runs it, from the build tree: its command line, its exit codes
// and the document --json writes, on the build's own Bluetooth LE backend with nothing in range.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "generated/trovalin_version.h"
#include "tests/support/child_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ChildProcess;
using testing::HasSubstr;
using testing::Not;

const std::string kProgram = TROVALIN_CHECK;
// A generous bound on a whole run with a one-second scan: it catches a run that hangs, not a
// slow one.
constexpr auto kRunBound = 60s;

struct Result {
    std::optional<int> exitCode;
    std::vector<std::string> lines;
    std::string Text() const {
        std::string text;
        for (const std::string& line : lines) {
            text += line + "\n";
        }
        return text;
    }
};

Result RunCheck(const std::vector<std::string>& arguments, bool mergeErrors = false) {
    auto child = ChildProcess::Start(kProgram, arguments, {.mergeErrors = mergeErrors});
    if (child == nullptr) {
        ADD_FAILURE() << "cannot start " << kProgram;
        return {};
    }
    Result result;
    const auto deadline = std::chrono::steady_clock::now() + kRunBound;
    std::string line;
    while (child->ReadLine(line, std::chrono::duration_cast<std::chrono::milliseconds>(
                                     deadline - std::chrono::steady_clock::now()))) {
        result.lines.push_back(line);
    }
    result.exitCode =
        child->Wait(std::max(1ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())));
    EXPECT_TRUE(result.exitCode.has_value()) << "still running after " << kRunBound.count() << " s";
    return result;
}

// The document --json wrote, which must be all of standard output; checks its shape and that its
// verdict agrees with its checks and with the exit code.
nlohmann::json CheckedDocument(const Result& result) {
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(result.Text());
    } catch (const nlohmann::json::exception& error) {
        ADD_FAILURE() << "standard output is not one JSON document (" << error.what() << "):\n"
                      << result.Text();
        return {};
    }
    EXPECT_EQ(document["program"], "trovalin_check");
    EXPECT_EQ(document["version"], TROVALIN_VERSION);
    EXPECT_EQ(document["platform"], test_support::kProgramSuffix[0] ? "windows" : "linux");
    EXPECT_EQ(document["backend"], TROVALIN_CHECK_BLE_BACKEND);
    EXPECT_TRUE(std::regex_match(document["time"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << document["time"];
    EXPECT_TRUE(document["checks"].is_array());
    EXPECT_TRUE(document["notifications"].is_array());
    bool anyFailed = false;
    const std::set<std::string> outcomes = {"passed", "failed", "warning", "skipped"};
    for (const auto& check : document["checks"]) {
        for (const char* text : {"id", "title", "outcome", "detail", "remedy"}) {
            EXPECT_TRUE(check[text].is_string()) << text << " in " << check;
        }
        EXPECT_TRUE(check["lines"].is_array()) << check;
        EXPECT_TRUE(check["data"].is_object()) << check;
        EXPECT_TRUE(outcomes.count(check["outcome"])) << check;
        if (check["outcome"] == "failed") {
            anyFailed = true;
            EXPECT_NE(check["remedy"], "") << "a failure without a remedy: " << check;
        }
    }
    EXPECT_EQ(document["passed"], !anyFailed);
    EXPECT_EQ(result.exitCode, document["passed"] == true ? 0 : 1);
    return document;
}

// The outcome the document gives the check with that id, or "absent".
std::string OutcomeOf(const nlohmann::json& document, const std::string& id) {
    for (const nlohmann::json& check : document.value("checks", nlohmann::json::array())) {
        if (check.value("id", "") == id) {
            return check.value("outcome", "");
        }
    }
    return "absent";
}

TEST(CheckProgram, AJsonRunIsOneDocumentOnTheStagedFolderThatEndsSoonAfterItsScan) {
    const Result result = RunCheck({"--json", "--scan-seconds", "1"});
    const nlohmann::json document = CheckedDocument(result);
    // Without --driver-folder the program finds the folder its build staged.
    ASSERT_TRUE(document["driver_folder"].is_string());
    EXPECT_TRUE(fs::equivalent(fs::path(document["driver_folder"].get<std::string>()),
                               fs::path(TROVALIN_STAGE_DIR)))
        << document["driver_folder"];
    // That folder holds the build's stand-in client library (Valve's, in a build on the SDK's
    // headers), and nothing is on the air: each failure has its remedy (checked above), and the
    // run fails.
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(OutcomeOf(document, "client_library"),
              TROVALIN_STAGES_VALVES_CLIENT_LIBRARY ? "passed" : "failed")
        << document.dump(2);
    const std::string backend = TROVALIN_CHECK_BLE_BACKEND;
    if (backend == "sim" || backend == "bluez") {
        // The simulated radio, or the tests' private bus with a mock bluetoothd and one powered
        // adapter, answers, but nothing advertises on it.
        EXPECT_EQ(OutcomeOf(document, "bluetooth_service"), "passed") << document.dump(2);
        EXPECT_EQ(OutcomeOf(document, "adapter"), "passed") << document.dump(2);
        EXPECT_EQ(OutcomeOf(document, "scan"), "failed") << document.dump(2);
        EXPECT_EQ(OutcomeOf(document, "connect"), "skipped") << document.dump(2);
    } else {
        // No Bluetooth classes under Wine.
        EXPECT_EQ(OutcomeOf(document, "bluetooth_service"), "failed") << document.dump(2);
        EXPECT_EQ(OutcomeOf(document, "scan"), "skipped") << document.dump(2);
    }
}

// A folder with everything a release holds, Valve's client library included, registered in a
// path registry of its own: the SteamVR side passes, as a person reads it and as --json has it.
TEST(CheckProgram, TheSteamVrSideOfACompleteRegisteredFolderPasses) {
    const std::string folder = TROVALIN_SDK_STAGE_DIR;
    if (folder.empty()) {
        GTEST_SKIP() << "needs the driver folder with Valve's client library, which this build "
                        "stages only when it finds the OpenVR SDK (TROVALIN_OPENVR_SDK)";
    }
    const fs::path registry =
        fs::temp_directory_path() /
        ("trovalin_check_registry_" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".vrpath");
    {
        std::ofstream file(registry);
        file << nlohmann::json{
            {"config", nlohmann::json::array()},
            {"external_drivers", {test_support::NativePath(folder)}},
            {"jsonid", "vrpathreg"},
            {"log", nlohmann::json::array()},
            // SteamVR's folder, as SteamVR writes it when it runs: one that exists is enough.
            {"runtime", {fs::temp_directory_path().string()}},
            {"version",
             1}}.dump(2);
    }
    const std::vector<std::string> arguments = {"--no-bluetooth", "--driver-folder", folder,
                                                "--registry", registry.string()};

    std::vector<std::string> json = arguments;
    json.push_back("--json");
    const Result document = RunCheck(json);
    EXPECT_EQ(document.exitCode, 0) << document.Text();
    const nlohmann::json checked = CheckedDocument(document);
    EXPECT_EQ(checked["passed"], true);
    for (const char* id :
         {"driver_folder", "client_library", "registered", "other_copies", "pose_block"}) {
        EXPECT_EQ(OutcomeOf(checked, id), "passed") << id << " in " << checked.dump(2);
    }
    EXPECT_EQ(OutcomeOf(checked, "bluetooth_service"), "absent") << "--no-bluetooth";

    // Not a terminal: ASCII marks, no escapes, and the summary last.
    const Result plain = RunCheck(arguments);
    EXPECT_EQ(plain.exitCode, 0) << plain.Text();
    ASSERT_FALSE(plain.lines.empty());
    EXPECT_THAT(plain.lines.front(), HasSubstr(std::string("trovalin_check ") + TROVALIN_VERSION));
    EXPECT_EQ(plain.lines.back(), "All checks passed.");
    EXPECT_THAT(plain.Text(), Not(HasSubstr("\x1b")));
    EXPECT_THAT(plain.Text(), Not(HasSubstr("[FAIL]")));
    fs::remove(registry);
}

TEST(CheckProgram, TheCommandLineGivesItsExitCodesAndMessages) {
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        std::string says;  // in standard output and error together
    };
    const Case cases[] = {
        {{"--version"}, 0, std::string("trovalin_check ") + TROVALIN_VERSION + "\n"},
        {{"--help"}, 0, "trovalin_check register FOLDER"},
        {{"--bogus"}, 2, "The following argument was not expected: --bogus"},
        {{"--scan-seconds", "0"}, 2, "--scan-seconds"},
        {{"--scan-seconds"}, 2, "--scan-seconds"},
        {{"--driver-folder", "a", "b"}, 2, "not expected: b"},
    };
    for (const Case& c : cases) {
        const Result result = RunCheck(c.arguments, true);
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        EXPECT_EQ(result.exitCode, c.exitCode);
        if (c.arguments[0] == "--version") {
            EXPECT_EQ(result.Text(), c.says);
        } else {
            EXPECT_THAT(result.Text(), HasSubstr(c.says));
        }
    }
    // A registration command's bad usage is told with the commands' usage, not CLI11's words.
    const Result registration = RunCheck({"register"}, true);
    EXPECT_EQ(registration.exitCode, 2);
    EXPECT_THAT(registration.Text(), Not(HasSubstr("not expected")));
    EXPECT_THAT(registration.Text(), HasSubstr("usage: trovalin_check register FOLDER"));
}

}  // namespace
