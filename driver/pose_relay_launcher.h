// Starts the pose relay beside the driver library at activation and terminates it at deactivation.
#pragma once

#include <string>

// Directory of the driver library, without a trailing separator; empty on failure.
std::string GetDriverDirectory();
void StartPoseRelay(const char* fileName);
void StopPoseRelay();
