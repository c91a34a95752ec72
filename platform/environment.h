// The process's environment variables, which the programs it starts inherit.
#pragma once

#include <string>

namespace platform {

// False when the variable is not set (an empty value counts as set).
bool GetEnvironmentValue(const char* name, std::string& value);
// Sets the variable, or removes it when `value` is null. False when the system refuses.
bool SetEnvironmentValue(const char* name, const char* value);

}  // namespace platform
