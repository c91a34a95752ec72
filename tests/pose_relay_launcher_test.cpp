// Starting and stopping the relay from the driver: the path beside the driver library, the child's
// clean start, and the stop that leaves nothing behind.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "driver_host.h"
#include "driver_state.h"
#include "pose_relay_launcher.h"

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

TEST(RelayPath, IsTheModulesDirectoryThenOneSeparatorThenTheFileName) {
    struct Case {
        const char* modulePath;
        const char* separators;
        char separator;
        const char* fileName;
        const char* expected;
    };
    const Case cases[] = {
        // Windows: either slash ends the directory, a backslash always joins.
        {R"(D:\vr\drivers\trovalin_m9\bin\win64\driver_trovalin_m9.dll)", "/\\", '\\',
         "pose_relay.exe", R"(D:\vr\drivers\trovalin_m9\bin\win64\pose_relay.exe)"},
        {"D:/vr/drivers/driver_trovalin_m9.dll", "/\\", '\\', "pose_relay.exe",
         R"(D:/vr/drivers\pose_relay.exe)"},
        {"driver_trovalin_m9.dll", "/\\", '\\', "pose_relay.exe",
         R"(driver_trovalin_m9.dll\pose_relay.exe)"},
        // Linux: only a slash separates; a backslash belongs to the name it is in.
        {"/opt/steamvr/drivers/trovalin_m9/bin/linux64/driver_trovalin_m9.so", "/", '/',
         "pose_relay", "/opt/steamvr/drivers/trovalin_m9/bin/linux64/pose_relay"},
        {R"(/home/vr/odd\name/driver_trovalin_m9.so)", "/", '/', "pose_relay",
         R"(/home/vr/odd\name/pose_relay)"},
        {"/driver_trovalin_m9.so", "/", '/', "pose_relay", "/pose_relay"},
        {"driver_trovalin_m9.so", "/", '/', "pose_relay", "driver_trovalin_m9.so/pose_relay"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modulePath);
        const std::string directory = trovalin::DirectoryOfModulePath(c.modulePath, c.separators);
        EXPECT_EQ(trovalin::RelayPath(directory, c.separator, c.fileName), c.expected);
    }
}

// Process operations with a scripted module path; starts are recorded, never made.
class ScriptedProcesses final : public platform::ProcessApi {
public:
    platform::ModulePathStatus status = platform::ModulePathStatus::Found;
    std::string modulePath;
    std::vector<std::string> starts;

    platform::ModulePathStatus ModulePath(const void*, std::string& path) override {
        path = modulePath;
        return status;
    }
    bool Start(const char* path, platform::ProcessInformation& info) override {
        starts.push_back(path);
        info = {3, 0, 4242, 4242};
        return true;
    }
    bool Terminate(const platform::ProcessInformation& info) override {
        return info.processId != 0;
    }
    void Close(platform::ProcessInformation& info) override { info = {}; }
};

class Launcher : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(vr::InitServerDriverContext(host_.Context()), vr::VRInitError_None);
    }
    void TearDown() override {
        // A test that failed half-way leaves no child behind.
        trovalin::Processes().Terminate(relayProcess);
        trovalin::Processes().Close(relayProcess);
        trovalin::SetProcessApiForTesting(nullptr);
        vr::CleanupDriverContext();
    }

    ScriptedProcesses& Scripted() {
        trovalin::SetProcessApiForTesting(&scripted_);
        return scripted_;
    }

    sim::DriverHost host_;
    ScriptedProcesses scripted_;
};

TEST_F(Launcher, StartsTheRelayBesideTheLibrary) {
    ScriptedProcesses& processes = Scripted();
    processes.modulePath = "/opt/steamvr/drivers/trovalin_m9/bin/linux64/driver_trovalin_m9.so";
    StartPoseRelay("pose_relay");
    EXPECT_EQ(processes.starts, Lines{"/opt/steamvr/drivers/trovalin_m9/bin/linux64/pose_relay"});
    EXPECT_EQ(host_.LogLines(), Lines{"PoseRelay process started."});
    StopPoseRelay();
    EXPECT_EQ(relayProcess.processId, 0u);
}

TEST_F(Launcher, WithoutTheLibrarysPathNothingIsStarted) {
    for (auto status :
         {platform::ModulePathStatus::NotFound, platform::ModulePathStatus::Truncated}) {
        SCOPED_TRACE(status == platform::ModulePathStatus::NotFound ? "not found" : "truncated");
        host_.ClearCalls();
        ScriptedProcesses& processes = Scripted();
        processes.starts.clear();
        processes.status = status;
        processes.modulePath = "/opt/steamvr/drivers/trovalin_m9/bin/linu";
        StartPoseRelay("pose_relay");
        EXPECT_EQ(processes.starts, Lines{}) << "no guessed path is ever started";
        EXPECT_EQ(relayProcess.processId, 0u);
        EXPECT_EQ(host_.LogLines(), (Lines{"Failed to get DLL path.", "CreateProcess failed."}));
        StopPoseRelay();
        EXPECT_EQ(host_.LogLines().back(),
                  "Failed to terminate PoseRelay process, the process may not exist.");
    }
}

// The real thing: a small program beside this test's executable stands in for the relay.
TEST_F(Launcher, TheChildGetsNoArgumentsAndNoDescriptorsAndStopLeavesNoChild) {
    // Descriptors the host left inheritable must not reach the child.
    const int leaked = open("/dev/zero", O_RDONLY);
    int pipeEnds[2] = {-1, -1};
    ASSERT_GE(leaked, 0);
    ASSERT_EQ(pipe(pipeEnds), 0);

    StartPoseRelay("idle_child");
    ASSERT_EQ(host_.LogLines(), Lines{"PoseRelay process started."});
    const int child = static_cast<int>(relayProcess.processId);
    ASSERT_GT(child, 0);

    const std::vector<std::string> arguments = test_support::CommandLineOf(child);
    ASSERT_EQ(arguments.size(), 1u);
    EXPECT_EQ(arguments[0].substr(arguments[0].rfind('/')), "/idle_child");
    EXPECT_EQ(access(arguments[0].c_str(), X_OK), 0) << "the path is absolute and real";
    // Just after exec the child's own loader (and a sanitizer's runtime) still holds files open
    // for a moment; an inherited descriptor would stay.
    const std::map<int, std::string> standard = {
        {0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}};
    std::map<int, std::string> descriptors = test_support::DescriptorsOf(child);
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         descriptors != standard && std::chrono::steady_clock::now() < deadline;
         descriptors = test_support::DescriptorsOf(child)) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(descriptors, standard);

    StopPoseRelay();
    EXPECT_EQ(host_.LogLines().back(), "PoseRelay process terminated.");
    EXPECT_FALSE(test_support::ProcessExists(child)) << "killed and reaped, no zombie";
    EXPECT_EQ(relayProcess.processId, 0u);
    close(leaked);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
}

TEST_F(Launcher, StoppingARelayThatIsNotRunningReportsItAndLeavesNoZombie) {
    // Never started: no such program beside the library.
    StartPoseRelay("no_such_program");
    EXPECT_EQ(host_.LogLines(), Lines{"CreateProcess failed."});
    StopPoseRelay();
    EXPECT_EQ(host_.LogLines().back(),
              "Failed to terminate PoseRelay process, the process may not exist.");

    // Started, but ended by itself before the stop.
    setenv("IDLE_CHILD_EXIT", "1", 1);
    StartPoseRelay("idle_child");
    unsetenv("IDLE_CHILD_EXIT");
    EXPECT_EQ(host_.LogLines().back(), "PoseRelay process started.");
    const int child = static_cast<int>(relayProcess.processId);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (test_support::ProcessState(child) != 'Z' &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(test_support::ProcessState(child), 'Z');
    StopPoseRelay();
    EXPECT_EQ(host_.LogLines().back(),
              "Failed to terminate PoseRelay process, the process may not exist.");
    EXPECT_FALSE(test_support::ProcessExists(child));
}

}  // namespace
