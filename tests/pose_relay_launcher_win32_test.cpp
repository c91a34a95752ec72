// Starting and stopping the relay on Windows: the path joined with a backslash after either kind
// of slash, a real child that gets no arguments, no handles and no window, and a stop that ends
// it with exit code 0.
#include <windows.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver/driver_log_lines.h"
#include "shared/product_names.h"
#include "tests/launcher_fixture.h"
#include "tests/support/child_process.h"

namespace log_text = trovalin::log_text;

namespace {

using namespace std::chrono_literals;
using launcher_test::Launcher;
using launcher_test::Lines;
using launcher_test::ScriptedProcesses;

TEST_F(Launcher, StartsTheRelayBesideTheLibraryWhicheverSlashTheLibrarysPathHas) {
    struct Case {
        const char* modulePath;
        const char* expected;
    };
    const Case cases[] = {
        {R"(D:\vr\drivers\trovalin_m9\bin\win64\driver_trovalin_m9.dll)",
         R"(D:\vr\drivers\trovalin_m9\bin\win64\pose_relay.exe)"},
        {"D:/vr/drivers/driver_trovalin_m9.dll", R"(D:/vr/drivers\pose_relay.exe)"},
        {R"(D:\vr/drivers\driver_trovalin_m9.dll)", R"(D:\vr/drivers\pose_relay.exe)"},
        // No separator at all: the whole path is taken for the directory.
        {"driver_trovalin_m9.dll", R"(driver_trovalin_m9.dll\pose_relay.exe)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modulePath);
        host_.ClearCalls();
        ScriptedProcesses& processes = Scripted();
        processes.starts.clear();
        processes.modulePath = c.modulePath;
        StartPoseRelay(trovalin::kRelayExecutableName);
        EXPECT_EQ(processes.starts, Lines{c.expected});
        EXPECT_EQ(host_.LogLines(), Lines{log_text::kRelayStarted});
        StopPoseRelay();
        EXPECT_EQ(relayProcess.processId, 0u);
    }
}

// The folder of this test program, where the build puts the stand-in child.
std::string ProgramFolder() {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    const std::string program(path, length);
    return program.substr(0, program.find_last_of("\\/"));
}

// The lines of a file that a child writes whole, once it is there.
Lines WaitForFile(const std::string& path, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Lines lines;
    for (;;) {
        // The child renames the file into place whole; for a moment after the rename it may still
        // hold the file (Wine's rename keeps its handle open), so an open can fail or read nothing.
        lines.clear();
        std::ifstream file(path, std::ios::binary);
        for (std::string line; std::getline(file, line);) {
            lines.push_back(line);
        }
        if (!lines.empty() || std::chrono::steady_clock::now() >= deadline) {
            return lines;
        }
        std::this_thread::sleep_for(1ms);
    }
}

// What the stand-in child reads from its environment, set for the starts of one test.
class ChildEnvironment {
public:
    ~ChildEnvironment() {
        for (const char* name : {"IDLE_CHILD_PROBE", "IDLE_CHILD_REPORT", "IDLE_CHILD_EXIT"}) {
            SetEnvironmentVariableA(name, nullptr);
        }
    }
    void Set(const char* name, const std::string& value) {
        SetEnvironmentVariableA(name, value.c_str());
    }
};

// The real thing: a small program beside this test's executable stands in for the relay.
TEST_F(Launcher, TheChildGetsNoArgumentsNoHandlesNoWindowAndEndsWithExitCode0) {
    // A pipe whose write end the host left inheritable: the child must not get it.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE probeRead = nullptr;
    HANDLE probeWrite = nullptr;
    ASSERT_TRUE(CreatePipe(&probeRead, &probeWrite, &inheritable, 0));
    char temporary[MAX_PATH];
    ASSERT_GT(GetTempPathA(MAX_PATH, temporary), 0u);
    const std::string report = std::string(temporary) + "trovalin_idle_child_" +
                               std::to_string(GetCurrentProcessId()) + ".txt";
    DeleteFileA(report.c_str());
    ChildEnvironment environment;
    environment.Set("IDLE_CHILD_PROBE",
                    std::to_string(reinterpret_cast<std::uintptr_t>(probeWrite)));
    environment.Set("IDLE_CHILD_REPORT", report);

    StartPoseRelay("idle_child.exe");
    ASSERT_EQ(host_.LogLines(), Lines{log_text::kRelayStarted});
    const int child = static_cast<int>(relayProcess.processId);
    ASSERT_GT(child, 0);
    test_support::ProcessWatch watch(child);

    // Its one argument is the path it was started from, which the system made its command line.
    EXPECT_EQ(WaitForFile(report, 10s), (Lines{ProgramFolder() + "\\idle_child.exe", "no window"}));
    DWORD available = 0;
    ASSERT_TRUE(PeekNamedPipe(probeRead, nullptr, 0, nullptr, &available, nullptr));
    EXPECT_EQ(available, 0u) << "the child wrote through an inherited handle";

    StopPoseRelay();
    EXPECT_EQ(host_.LogLines().back(), log_text::kRelayTerminated);
    EXPECT_EQ(relayProcess.processId, 0u);
    EXPECT_EQ(relayProcess.process, 0);
    ASSERT_TRUE(watch.WaitForEnd(10s));
    EXPECT_EQ(watch.ExitCode(), 0);

    CloseHandle(probeRead);
    CloseHandle(probeWrite);
    DeleteFileA(report.c_str());
}

TEST_F(Launcher, StoppingARelayThatIsNotRunningReportsIt) {
    // Never started: no such program beside the library.
    StartPoseRelay("no_such_program.exe");
    EXPECT_EQ(host_.LogLines(), Lines{log_text::kRelayStartFailed});
    StopPoseRelay();
    EXPECT_EQ(host_.LogLines().back(), log_text::kRelayTerminateFailed);

    // Started, but ended by itself (with code 7) before the stop.
    {
        ChildEnvironment environment;
        environment.Set("IDLE_CHILD_EXIT", "1");
        StartPoseRelay("idle_child.exe");
    }
    EXPECT_EQ(host_.LogLines().back(), log_text::kRelayStarted);
    test_support::ProcessWatch watch(static_cast<int>(relayProcess.processId));
    ASSERT_TRUE(watch.WaitForEnd(10s));
    StopPoseRelay();
    EXPECT_EQ(host_.LogLines().back(), log_text::kRelayTerminateFailed);
    EXPECT_EQ(watch.ExitCode(), 7) << "the ended process keeps its own exit code";
}

}  // namespace
