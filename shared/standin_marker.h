// The bytes that tell the build's stand-in OpenVR client library from Valve's. Both export the
// same functions under the same file name, so the check program looks inside the file: the
// stand-in carries this text, Valve's library does not.
#pragma once

namespace trovalin {

inline constexpr char kStandInClientLibraryMarker[] =
    "trovalin_m9 stand-in openvr_api: serves the simulated runtime only";

}  // namespace trovalin
