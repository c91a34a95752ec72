// A stand-in runtime client core: what Valve's client library loads from the runtime's folder
// (vrclient.so, vrclient_x64.dll), serving the simulated runtime through the same client logic as
// our stand-in client library.
#include <cstring>

#include "sim/openvr_api/init_errors.h"
#include "sim/openvr_api/simulated_client.h"
#include "sim/vrclient/client_core.h"

namespace {

class SimulatedClientCore final : public sim::IVRClientCore {
public:
    vr::EVRInitError Init(vr::EVRApplicationType eApplicationType, const char*) override {
        // On failure the library unloads the core without Cleanup: nothing stays open.
        return sim::client::Connect(eApplicationType);
    }

    void Cleanup() override { sim::client::Disconnect(); }

    vr::EVRInitError IsInterfaceVersionValid(const char* pchInterfaceVersion) override {
        return sim::client::IsInterfaceVersionValid(pchInterfaceVersion)
                   ? vr::VRInitError_None
                   : vr::VRInitError_Init_InvalidInterface;
    }

    void* GetGenericInterface(const char* pchNameAndVersion, vr::EVRInitError* peError) override {
        return sim::client::GetGenericInterface(pchNameAndVersion, peError);
    }

    bool BIsHmdPresent() override { return sim::client::IsHmdPresent(); }

    const char* GetEnglishStringForHmdError(vr::EVRInitError eError) override {
        return sim::InitErrorEnglishDescription(eError);
    }

    const char* GetIDForVRInitError(vr::EVRInitError eError) override {
        return sim::InitErrorSymbol(eError);
    }
};

}  // namespace

extern "C" void* VRClientCoreFactory(const char* pInterfaceName, int* pReturnCode) {
    static SimulatedClientCore core;
    const bool known = pInterfaceName != nullptr &&
                       std::strcmp(pInterfaceName, sim::kClientCoreInterfaceVersion) == 0;
    if (pReturnCode != nullptr) {
        *pReturnCode = known ? vr::VRInitError_None : vr::VRInitError_Init_InterfaceNotFound;
    }
    return known ? static_cast<sim::IVRClientCore*>(&core) : nullptr;
}
