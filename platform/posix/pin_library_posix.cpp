#include <dlfcn.h>

#include "platform/pin_library.h"

namespace platform {

bool PinLibraryOf(const void* address) {
    Dl_info info;
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
        return false;
    }
    // The library already loaded, never to be unloaded from now on; the reference this takes is
    // never given back either.
    return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
}

}  // namespace platform
