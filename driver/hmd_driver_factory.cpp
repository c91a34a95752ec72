// The library's only export, looked up by the SteamVR server after it loads the driver.
#include "driver/device_provider.h"

extern "C" TROVALIN_EXPORT void* HmdDriverFactory(const char* pInterfaceName, int* pReturnCode) {
    return CreateDriverInterface(pInterfaceName, pReturnCode);
}
