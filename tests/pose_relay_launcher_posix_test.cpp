// Starting and stopping the relay on Linux: the path joined with a slash, a real child that gets
// no arguments and only the null device, and a stop that kills and reaps it.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver/driver_log_lines.h"
#include "tests/launcher_fixture.h"
#include "tests/support/child_process.h"

namespace log_text = trovalin::log_text;

namespace {

using namespace std::chrono_literals;
using launcher_test::Launcher;
using launcher_test::Lines;
using launcher_test::ScriptedProcesses;

TEST_F(Launcher, StartsTheRelayBesideTheLibrary) {
    ScriptedProcesses& processes = Scripted();
    processes.modulePath = "/opt/steamvr/drivers/trovalin_m9/bin/linux64/driver_trovalin_m9.so";
    StartPoseRelay("pose_relay");
    EXPECT_EQ(processes.starts, Lines{"/opt/steamvr/drivers/trovalin_m9/bin/linux64/pose_relay"});
    EXPECT_EQ(host_.LogLines(), Lines{log_text::kRelayStarted});
    StopPoseRelay();
    EXPECT_EQ(relayProcess.processId, 0u);
}

// The real thing: a small program beside this test's executable stands in for the relay.
TEST_F(Launcher, TheChildGetsNoArgumentsAndNoDescriptorsAndStopLeavesNoChild) {
    // Descriptors the host left inheritable must not reach the child.
    const int leaked = open("/dev/zero", O_RDONLY);
    int pipeEnds[2] = {-1, -1};
    ASSERT_GE(leaked, 0);
    ASSERT_EQ(pipe(pipeEnds), 0);

    StartPoseRelay("idle_child");
    ASSERT_EQ(host_.LogLines(), Lines{log_text::kRelayStarted});
    const int child = static_cast<int>(relayProcess.processId);
    ASSERT_GT(child, 0);

    const std::vector<std::string> arguments = test_support::CommandLineOf(child);
    ASSERT_EQ(arguments.size(), 1u);
    EXPECT_EQ(arguments[0].substr(arguments[0].rfind('/')), "/idle_child");
    EXPECT_EQ(access(arguments[0].c_str(), X_OK), 0) << "the path is absolute and real";
    // The child's dynamic loader opens and closes descriptors of its own for a moment after the
    // start; an inherited descriptor would stay for good.
    const std::map<int, std::string> onlyNullDevice = {
        {0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}};
    EXPECT_TRUE(test_support::Eventually(
        [&] { return test_support::DescriptorsOf(child) == onlyNullDevice; }, 5s))
        << ::testing::PrintToString(test_support::DescriptorsOf(child));

    StopPoseRelay();
    EXPECT_EQ(host_.LogLines().back(), log_text::kRelayTerminated);
    EXPECT_FALSE(test_support::ProcessExists(child)) << "killed and reaped, no zombie";
    EXPECT_EQ(relayProcess.processId, 0u);
    close(leaked);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
}

TEST_F(Launcher, StoppingARelayThatIsNotRunningReportsItAndLeavesNoZombie) {
    // Never started: no such program beside the library.
    StartPoseRelay("no_such_program");
    EXPECT_EQ(host_.LogLines(), Lines{log_text::kRelayStartFailed});
    StopPoseRelay();
    EXPECT_EQ(host_.LogLines().back(), log_text::kRelayTerminateFailed);

    // Started, but ended by itself before the stop.
    setenv("IDLE_CHILD_EXIT", "1", 1);
    StartPoseRelay("idle_child");
    unsetenv("IDLE_CHILD_EXIT");
    EXPECT_EQ(host_.LogLines().back(), log_text::kRelayStarted);
    const int child = static_cast<int>(relayProcess.processId);
    ASSERT_TRUE(
        test_support::Eventually([&] { return test_support::ProcessState(child) == 'Z'; }, 10s));
    StopPoseRelay();
    EXPECT_EQ(host_.LogLines().back(), log_text::kRelayTerminateFailed);
    EXPECT_FALSE(test_support::ProcessExists(child));
}

}  // namespace
