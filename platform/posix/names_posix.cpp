/*
 * Defines the relay's and the server's process names for Linux.
 */
#include "names.h"

namespace platform {

const char kRelayExecutableName[] = "pose_relay";
const char kServerProcessName[] = "vrserver";

}  // namespace platform
