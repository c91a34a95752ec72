/*
 * Reads and changes the process environment through getenv, setenv and unsetenv.
 */
#include <cstdlib>

#include "platform/environment.h"

namespace platform {

bool GetEnvironmentValue(const char* name, std::string& value) {
    const char* text = std::getenv(name);
    if (text == nullptr) {
        return false;
    }
    // Copied because a later setenv may invalidate getenv's pointer.
    value = text;
    return true;
}

bool SetEnvironmentValue(const char* name, const char* value) {
    return value != nullptr ? setenv(name, value, 1) == 0 : unsetenv(name) == 0;
}

}  // namespace platform
