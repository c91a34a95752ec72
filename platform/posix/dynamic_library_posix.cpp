/*
 * Loads, searches and unloads one shared library through dlopen, dlsym and dlclose; a null handle
 * means that none is open.
 */
#include <dlfcn.h>

#include "platform/dynamic_library.h"

namespace platform {

const char kDriverBinaryFolder[] = "linux64";
const char kSharedLibrarySuffix[] = ".so";

DynamicLibrary::~DynamicLibrary() {
    Close();
}

bool DynamicLibrary::Open(const std::string& path, std::string& error) {
    Close();
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        // dlerror() clears its message when read, so it is called once and the result kept.
        const char* reason = dlerror();
        error = reason != nullptr ? reason : "cannot load " + path;
        return false;
    }
    return true;
}

void* DynamicLibrary::Symbol(const char* name) const {
    return handle_ != nullptr ? dlsym(handle_, name) : nullptr;
}

void DynamicLibrary::Close() {
    if (handle_ != nullptr) {
        dlclose(handle_);
        // Cleared so that a second Close(), such as the destructor's, does nothing.
        handle_ = nullptr;
    }
}

}  // namespace platform
