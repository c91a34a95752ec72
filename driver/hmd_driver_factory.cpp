// The library's only export, looked up by the SteamVR server after it loads the driver.
#include "device_provider.h"

extern "C" TROVALIN_EXPORT void* HmdDriverFactory(const char* pInterfaceName, int* pReturnCode) {
    return CreateDriverInterface(pInterfaceName, pReturnCode);
}
