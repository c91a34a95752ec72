// Every line the driver writes to the host's log, by name. Whole lines are complete texts; a
// prefix ends in ": " (or "in ") and is followed directly by a variable text. The driver prints
// from here, and whoever reads the log (the simulator, the tests) compares against the same names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace trovalin::log_text {

// The device provider and the controller.
inline constexpr char kInitializingController[] = "Initializing controller";
inline constexpr char kFileMappingFailed[] = "Failed to create file mapping object.";
inline constexpr char kMapViewFailed[] = "Failed to map view of file.";
inline constexpr char kBleThreadFailed[] = "Failed to start the BLE thread.";

// The relay's launcher.
inline constexpr char kDllPathFailed[] = "Failed to get DLL path.";
inline constexpr char kRelayStarted[] = "PoseRelay process started.";
inline constexpr char kRelayStartFailed[] = "CreateProcess failed.";
inline constexpr char kRelayTerminated[] = "PoseRelay process terminated.";
inline constexpr char kRelayTerminateFailed[] =
    "Failed to terminate PoseRelay process, the process may not exist.";

// The BLE session: start-up and scanning.
inline constexpr char kTrovalinRunning[] = "Trovalin Running";
inline constexpr char kApartmentFailed[] = "Failed to enter the multithreaded apartment.";
inline constexpr char kWatcherCreateFailed[] = "Failed to create the advertisement watcher.";
inline constexpr char kWatcherStarting[] = "Starting the advertisement watcher.";
inline constexpr char kWatcherStartFailed[] = "Failed to start the advertisement watcher.";
inline constexpr char kWatcherStopped[] = "Watcher stopped.";
inline constexpr char kFoundDevice[] = "Found device: ";  // then FoundDeviceLine's rest
inline constexpr char kTargetFound[] = "Target device found.";

// The BLE session: connecting and subscribing.
inline constexpr char kConnectionAbandoned[] =
    "Connection attempt abandoned: the BLE thread is stopping.";
inline constexpr char kConnectionFailed[] = "Connection attempt failed with a platform error.";
inline constexpr char kTargetAddressInvalid[] = "Target device address is invalid.";
inline constexpr char kConnecting[] = "Connecting to device: ";            // the address in decimal
inline constexpr char kConnectFailed[] = "Failed to connect to device: ";  // the address
inline constexpr char kServicesFailed[] = "Failed to get GATT services.";
inline constexpr char kFoundService[] = "Found GATT service: ";  // the service's GUID
inline constexpr char kCharacteristicsFailed[] =
    "Failed to get characteristics for service: ";                         // the GUID
inline constexpr char kSubscribing[] = "Subscribing to characteristic: ";  // the GUID
inline constexpr char kSubscribed[] =
    "Successfully subscribed to notifications for characteristic: ";  // the GUID
inline constexpr char kSubscribeFailed[] =
    "Failed to subscribe to notifications for characteristic: ";  // the GUID
inline constexpr char kDeviceConnected[] = "Device successfully connected.";
inline constexpr char kCharacteristicNotFound[] = "Target characteristic not found.";

// The BLE session: the link and its notifications.
inline constexpr char kConnectedTo[] = "Connected to device: ";            // the device's name
inline constexpr char kDisconnectedFrom[] = "Disconnected from device: ";  // the device's name
inline constexpr char kConnectionLost[] = "Device connection lost.";
inline constexpr char kReceivedData[] = "Received data: ";  // each byte in decimal and a blank
inline constexpr char kReceivedDataEnd[] = "END";           // after the last byte
inline constexpr char kTargetCloseFailed[] = "Failed to close the target device.";

// Any entry point that caught what it did not expect: the entry point's name follows.
inline constexpr char kUnexpectedError[] = "Unexpected error in ";

// "Found device: <name> (Address: <address in decimal>)", the name as UTF-8.
inline std::string FoundDeviceLine(std::string_view name, uint64_t address) {
    std::string line = kFoundDevice;
    line.append(name);
    line += " (Address: ";
    line += std::to_string(address);
    line += ")";
    return line;
}

}  // namespace trovalin::log_text
