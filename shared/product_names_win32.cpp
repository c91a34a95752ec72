/*
 * Defines the system names for Windows; without the included extern declarations these const
 * arrays would stay file-local.
 */
#include "shared/product_names.h"

namespace trovalin {

const char kRelayExecutableName[] = "pose_relay.exe";
const char kServerProcessName[] = "vrserver.exe";
const char kDriverBinFolder[] = "win64";
const char kDriverLibraryName[] = "driver_trovalin_m9.dll";
const char kClientLibraryName[] = "openvr_api.dll";

}  // namespace trovalin
