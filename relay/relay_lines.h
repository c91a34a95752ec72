// Every line the relay writes to its standard output, by name. Whole lines are complete texts; a
// prefix ends in ": " and is followed directly by a variable text. The relay prints from here, and
// whoever reads its output (the driver's tests, the simulator) compares against the same names.
#pragma once

namespace trovalin::relay_text {

inline constexpr char kRunning[] = "Trovalin Pose Relay running ...";
inline constexpr char kOpenMappingFailed[] = "Failed to open file mapping object.";
inline constexpr char kMapViewFailed[] = "Failed to map view of file.";
inline constexpr char kSharedMemoryFailed[] = "Failed to open shared memory, exiting...";
inline constexpr char kSharedMemoryOpened[] = "Shared memory opened successfully.";
inline constexpr char kInitFailed[] = "Failed to initialize OpenVR, error code: ";
inline constexpr char kInitialized[] = "OpenVR initialized";
inline constexpr char kServerNotFound[] = "vrserver.exe not found.";
inline constexpr char kServerHandleFailed[] = "Failed to open vrserver.exe process handle.";
inline constexpr char kSteamVrNotFound[] = "SteamVR (vrserver.exe) not found. Exiting...";
inline constexpr char kServerExited[] = "vrserver.exe has exited. Exiting...";

}  // namespace trovalin::relay_text
