/*
 * Defines where the client core sits in a runtime folder on Windows.
 */
#include "sim/vrclient/client_runtime.h"

namespace sim {

const char kClientCoreFolder[] = "bin";
const char kClientCoreFileName[] = "vrclient_x64.dll";
const bool kPrintsRegistryLoadError = false;

}  // namespace sim
