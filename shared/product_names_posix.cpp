/*
 * Defines the system names for Linux; the included extern declarations give these const arrays
 * external linkage.
 */
#include "shared/product_names.h"

namespace trovalin {

const char kRelayExecutableName[] = "pose_relay";
const char kServerProcessName[] = "vrserver";
const char kDriverBinFolder[] = "linux64";
const char kDriverLibraryName[] = "driver_trovalin_m9.so";
const char kClientLibraryName[] = "libopenvr_api.so";

}  // namespace trovalin
