// The launcher's test fixture, shared by its platform-neutral and its per-platform tests.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/driver_state.h"
#include "driver/pose_relay_launcher.h"
#include "sim/host/driver_host.h"

namespace launcher_test {

using Lines = std::vector<std::string>;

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

}  // namespace launcher_test
