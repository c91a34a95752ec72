// The device's identity and inputs as declared to SteamVR.
#pragma once

#include <cstdint>

namespace trovalin {

// Init registers the device under this serial; SteamVR tells devices apart by it, so it must be
// unique.
inline constexpr char kSerialNumber[] = "aaa_trovalin_m9_controller";
inline constexpr char kControllerType[] = "aaa_trovalin_m9_controller";
// SteamVR replaces the braced driver name with that driver's resources directory, so the path
// holds wherever the driver is installed.
inline constexpr char kInputProfilePath[] =
    "{trovalin_m9}/input/trovalin_m9_controller_profile.json";
inline constexpr int32_t kHandSelectionPriority = 999999;

inline constexpr char kFireValuePath[] = "/input/fire/value";
inline constexpr char kFireClickPath[] = "/input/fire/click";
inline constexpr char kEjectMagClickPath[] = "/input/eject_mag/click";
inline constexpr char kLoadMagClickPath[] = "/input/load_mag/click";

}  // namespace trovalin
