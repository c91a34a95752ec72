#include "pose_relay_launcher.h"

// The relay program does not exist yet: activation and deactivation already call these at their
// steps, and they do nothing.
std::string GetDriverDirectory() {
    return {};
}

void StartPoseRelay(const char*) {}

void StopPoseRelay() {}
