// The driver library built with the Windows Runtime backend, loaded as SteamVR loads it, on a
// system whose runtime has no Bluetooth LE classes (Wine: activation answers REGDB_E_CLASSNOTREG).
// The session logs that it cannot make the watcher and keeps trying quietly; the device goes on
// updating its pose every frame, and Deactivate ends the BLE thread promptly.
#include <algorithm>
#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "driver/driver_log_lines.h"
#include "sim/host/driver_host.h"
#include "tests/support/loaded_driver.h"

namespace log_text = trovalin::log_text;

namespace {

using namespace std::chrono_literals;
using sim::CallKind;

constexpr auto kTimeout = 20s;

TEST(WinrtDriver, WithoutTheRuntimeClassesTheDriverLogsItAndRunsOn) {
    test_support::LoadedDriver driver;
    ASSERT_TRUE(driver.Load());
    sim::DriverHost& host = driver.Host();
    vr::IServerTrackedDeviceProvider* provider = driver.Provider();
    vr::ITrackedDeviceServerDriver* device = driver.Device();

    ASSERT_EQ(device->Activate(1), vr::VRInitError_None);
    EXPECT_TRUE(host.WaitForLog(log_text::kWatcherCreateFailed, kTimeout));

    const auto poses = [&] { return host.Calls(CallKind::PoseUpdated).size(); };
    const std::size_t before = poses();
    for (uint64_t frame = 1; frame <= 3; ++frame) {
        host.SetFrame(frame);
        provider->RunFrame();
    }
    EXPECT_EQ(poses(), before + 3) << "every frame updates the pose";

    auto deactivated = std::async(std::launch::async, [&] { device->Deactivate(); });
    ASSERT_EQ(deactivated.wait_for(kTimeout), std::future_status::ready)
        << "Deactivate did not return";
    deactivated.get();

    const std::vector<std::string> lines = host.LogLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), log_text::kTrovalinRunning), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), log_text::kApartmentFailed), 0);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), log_text::kWatcherCreateFailed), 1)
        << "a failure that persists is logged once";
    driver.Unload();
}

}  // namespace
