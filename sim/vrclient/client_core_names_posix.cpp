/*
 * Defines where the client core sits in a runtime folder on Linux.
 */
#include "sim/vrclient/client_runtime.h"

namespace sim {

const char kClientCoreFolder[] = "bin/linux64";
const char kClientCoreFileName[] = "vrclient.so";
const bool kPrintsRegistryLoadError = true;

}  // namespace sim
