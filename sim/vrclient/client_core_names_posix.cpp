#include "client_runtime.h"

namespace sim {

const char kClientCoreFolder[] = "bin/linux64";
const char kClientCoreFileName[] = "vrclient.so";

}  // namespace sim
