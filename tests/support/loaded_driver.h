// The staged driver folder loaded as SteamVR loads it, its provider initialised on a host stand-in,
// and the one device the driver registered there: where the tests of the loaded driver start. Each
// step answers what failed, for ASSERT_TRUE. Unload, or the destructor, ends it in the server's
// order: Cleanup (which stops and joins the BLE thread, which must not outlive the library), then
// the library; the host goes last.
#pragma once

#include <memory>

#include <gtest/gtest.h>
#include <openvr_driver.h>

#include "sim/host/driver_host.h"

namespace test_support {

class LoadedDriver {
public:
    LoadedDriver() = default;
    ~LoadedDriver();
    LoadedDriver(const LoadedDriver&) = delete;
    LoadedDriver& operator=(const LoadedDriver&) = delete;

    // LoadProvider, then InitDevice.
    ::testing::AssertionResult Load();
    // Loads the staged driver folder and takes the provider its factory hands out; nothing is
    // initialised yet.
    ::testing::AssertionResult LoadProvider();
    // Inits the provider on the host and takes the one device it registered, not activated.
    ::testing::AssertionResult InitDevice();
    // Cleanup, then the library unloaded: the driver's objects are gone. Called again, nothing.
    void Unload();

    sim::DriverHost& Host() { return host_; }
    const sim::DriverHost& Host() const { return host_; }
    // Null until the step that takes them has succeeded, and after Unload.
    sim::DriverModule* Module() const { return module_.get(); }
    vr::IServerTrackedDeviceProvider* Provider() const { return provider_; }
    vr::ITrackedDeviceServerDriver* Device() const { return device_; }

private:
    sim::DriverHost host_;
    std::unique_ptr<sim::DriverModule> module_;
    vr::IServerTrackedDeviceProvider* provider_ = nullptr;
    vr::ITrackedDeviceServerDriver* device_ = nullptr;
};

}  // namespace test_support
