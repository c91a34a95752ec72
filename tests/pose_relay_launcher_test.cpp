// Starting and stopping the relay from the driver: the path beside the driver library, and what
// happens without it. The platforms' own starts and stops are in pose_relay_launcher_<platform>.
#include <string>

#include <gtest/gtest.h>

#include "driver/driver_log_lines.h"
#include "tests/launcher_fixture.h"

namespace log_text = trovalin::log_text;

namespace {

using launcher_test::Launcher;
using launcher_test::Lines;
using launcher_test::ScriptedProcesses;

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
        EXPECT_EQ(host_.LogLines(), (Lines{log_text::kDllPathFailed, log_text::kRelayStartFailed}));
        StopPoseRelay();
        EXPECT_EQ(host_.LogLines().back(), log_text::kRelayTerminateFailed);
    }
}

}  // namespace
