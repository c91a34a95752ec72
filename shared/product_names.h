// The product's file and process names, which differ between the platforms. Texts shown to people
// keep the Windows names on every platform; these are the names the system itself uses.
#pragma once

namespace trovalin {

// The relay's executable, beside the driver library ("pose_relay.exe" on Windows).
extern const char kRelayExecutableName[];
// The SteamVR server's process name as the process list shows it ("vrserver.exe" on Windows).
extern const char kServerProcessName[];
// The driver folder's binaries: their folder under bin/ ("win64" on Windows), the driver library
// ("driver_trovalin_m9.dll") and the OpenVR client library beside the relay ("openvr_api.dll").
extern const char kDriverBinFolder[];
extern const char kDriverLibraryName[];
extern const char kClientLibraryName[];

}  // namespace trovalin
