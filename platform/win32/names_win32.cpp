/*
 * Defines the file names of two Windows executables, suffix included.
 */
#include "names.h"

namespace platform {

const char kRelayExecutableName[] = "pose_relay.exe";
const char kServerProcessName[] = "vrserver.exe";

}  // namespace platform
