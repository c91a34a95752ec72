// Starts the pose relay beside the driver library at activation and terminates it at deactivation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"

// Directory of the driver library, without a trailing separator. None (after logging why) when
// the library's path is unknown or did not fit the platform's path buffer.
std::optional<std::string> GetDriverDirectory();
// Starts the relay program of that file name from the driver library's directory; without that
// directory it starts nothing.
void StartPoseRelay(const char* fileName);
// Ends the relay at once and releases its handles.
void StopPoseRelay();

namespace trovalin {

// The part of a module path before its last separator (any character of `separators`); the
// whole path when it has none.
std::string DirectoryOfModulePath(std::string_view modulePath, std::string_view separators);
// The directory, one separator, the file name.
std::string RelayPath(std::string_view directory, char separator, std::string_view fileName);

// The process operations the launcher uses: the system's, unless a test put a fake in.
platform::ProcessApi& Processes();
void SetProcessApiForTesting(platform::ProcessApi* api);

}  // namespace trovalin
