// The driver's front door: the one device provider that HmdDriverFactory hands to the server.
#pragma once

#include <openvr_driver.h>

class ControllerDriver;

class DeviceProvider final : public vr::IServerTrackedDeviceProvider {
public:
    constexpr DeviceProvider() = default;
    DeviceProvider(const DeviceProvider&) = delete;
    DeviceProvider& operator=(const DeviceProvider&) = delete;

    vr::EVRInitError Init(vr::IVRDriverContext* pDriverContext) override;
    void Cleanup() override;
    const char* const* GetInterfaceVersions() override;
    void RunFrame() override;
    bool ShouldBlockStandbyMode() override;
    void EnterStandby() override;
    void LeaveStandby() override;

    ControllerDriver* Controller() const { return controller; }

private:
    // Named as the driver is documented, without the trailing underscore of other private members.
    ControllerDriver* controller = nullptr;  // NOLINT(readability-identifier-naming)
};

// The one provider, constant-initialised: no constructor code runs at load.
extern constinit DeviceProvider deviceProvider;

// What HmdDriverFactory answers for an interface name: the provider for
// "IServerTrackedDeviceProvider_004"; otherwise null, with 105 stored through returnCode if given.
void* CreateDriverInterface(const char* interfaceName, int* returnCode) noexcept;
