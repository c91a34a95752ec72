// The process's environment block, which CreateProcess hands to children; the C runtime's copy
// (getenv) is kept in step.
#include <windows.h>

#include <cstdlib>
#include <string>

#include "platform/environment.h"

namespace platform {

bool GetEnvironmentValue(const char* name, std::string& value) {
    SetLastError(ERROR_SUCCESS);
    DWORD size = GetEnvironmentVariableA(name, nullptr, 0);
    if (size == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
            return false;
        }
        value.clear();
        return true;
    }
    std::string text(size, '\0');
    const DWORD written = GetEnvironmentVariableA(name, text.data(), size);
    if (written >= size) {
        return false;
    }
    text.resize(written);
    value = text;
    return true;
}

bool SetEnvironmentValue(const char* name, const char* value) {
    if (!SetEnvironmentVariableA(name, value)) {
        return false;
    }
    const std::string assignment = std::string(name) + "=" + (value != nullptr ? value : "");
    return _putenv(assignment.c_str()) == 0;
}

}  // namespace platform
