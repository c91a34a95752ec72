/*
 * Keeps the module containing the given address loaded until the process ends, however often
 * FreeLibrary is called.
 */
#include <windows.h>

#include "platform/pin_library.h"

namespace platform {

bool PinLibraryOf(const void* address) {
    HMODULE module = nullptr;
    return GetModuleHandleExW(
               GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
               static_cast<LPCWSTR>(address), &module) != 0;
}

}  // namespace platform
