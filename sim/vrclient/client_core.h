// The interface between an OpenVR client library and the runtime's client core, which the library
// loads from the runtime's folder: the core's factory, exported by name, hands out
// "IVRClientCore_003", and the library forwards VR_Init, VR_GetGenericInterface and the like to it.
// Only pointers and scalars cross it, so a core built with MinGW-w64 matches the layout a library
// built with MSVC calls.
#pragma once

#include <openvr.h>

namespace sim {

inline constexpr char kClientCoreInterfaceVersion[] = "IVRClientCore_003";

class IVRClientCore {
public:
    virtual vr::EVRInitError Init(vr::EVRApplicationType eApplicationType,
                                  const char* pStartupInfo) = 0;
    virtual void Cleanup() = 0;
    // VRInitError_None when the interface is offered.
    virtual vr::EVRInitError IsInterfaceVersionValid(const char* pchInterfaceVersion) = 0;
    virtual void* GetGenericInterface(const char* pchNameAndVersion, vr::EVRInitError* peError) = 0;
    virtual bool BIsHmdPresent() = 0;
    virtual const char* GetEnglishStringForHmdError(vr::EVRInitError eError) = 0;
    virtual const char* GetIDForVRInitError(vr::EVRInitError eError) = 0;

protected:
    ~IVRClientCore() = default;
};

}  // namespace sim

// The client core's one export.
extern "C" void* VRClientCoreFactory(const char* pInterfaceName, int* pReturnCode);
