/*
 * Brings a driver up in stages and takes it down again, keeping the module, its provider and its
 * device in members that each stage fills for the next. LoadProvider has to succeed before
 * InitDevice, and Load runs both, stopping at the first failure. A failed stage leaves what it had
 * already taken in place, and Unload, which the destructor also calls, releases whatever is there.
 */
#include "tests/support/loaded_driver.h"

#include <string>
#include <vector>

namespace test_support {

LoadedDriver::~LoadedDriver() {
    Unload();
}

::testing::AssertionResult LoadedDriver::Load() {
    ::testing::AssertionResult loaded = LoadProvider();
    if (!loaded) {
        return loaded;
    }
    return InitDevice();
}

::testing::AssertionResult LoadedDriver::LoadProvider() {
    std::string error;
    module_ = sim::DriverModule::Load(TROVALIN_STAGE_DIR, error);
    if (!module_) {
        return ::testing::AssertionFailure()
               << "cannot load the staged driver folder " << TROVALIN_STAGE_DIR << ": " << error;
    }
    provider_ = module_->Provider();
    if (provider_ == nullptr) {
        return ::testing::AssertionFailure()
               << "the factory of driver_" << module_->Name() << " hands out no "
               << vr::IServerTrackedDeviceProvider_Version;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult LoadedDriver::InitDevice() {
    if (provider_ == nullptr) {
        return ::testing::AssertionFailure()
               << "no provider to initialise: LoadProvider did not succeed";
    }
    // provider_ stays set when Init fails, so Unload still calls Cleanup on it.
    const vr::EVRInitError error = provider_->Init(host_.Context());
    if (error != vr::VRInitError_None) {
        return ::testing::AssertionFailure()
               << "the provider's Init answered " << static_cast<int>(error);
    }
    const std::vector<sim::AddedDevice> devices = host_.Devices();
    if (devices.size() != 1) {
        return ::testing::AssertionFailure()
               << "Init registered " << devices.size() << " devices instead of one";
    }
    if (devices[0].driver == nullptr) {
        return ::testing::AssertionFailure()
               << "Init registered " << devices[0].serial << " without its device object";
    }
    device_ = devices[0].driver;
    return ::testing::AssertionSuccess();
}

void LoadedDriver::Unload() {
    // The device and provider pointers lead into the module, so both are dropped before it is
    // unloaded. The null checks let this run after a partial load or a second time.
    device_ = nullptr;
    if (provider_ != nullptr) {
        provider_->Cleanup();
        provider_ = nullptr;
    }
    if (module_) {
        module_->Unload();
        module_.reset();
    }
}

}  // namespace test_support
