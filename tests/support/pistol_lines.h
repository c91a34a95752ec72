// The driver's lines about the tests' accessory: "Pistol" at 11:22:33:44:55:66 with the button
// service and characteristic, as the simulated radio, the mock bluetoothd and the Windows Runtime
// fakes put it on the air. One list, so that the session's, the backends' and the loaded driver's
// tests expect the same lines. The name, the UUIDs and the packets are the accessory's own
// (ble/accessory/accessory_protocol.h); the texts here are how the driver must write them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ble/accessory/accessory_protocol.h"
#include "driver/driver_log_lines.h"

namespace test_support::pistol_lines {

inline constexpr uint64_t kPistolAddress = 0x112233445566;
inline const std::string kAddressText = "18838586676582";  // the address as the driver logs it
inline const std::string kBluezAddressText = "11:22:33:44:55:66";  // as BlueZ writes it
inline const std::string kName{trovalin::accessory::kNameUtf8};
inline const std::string kServiceText = "{0000FFF0-0000-1000-8000-00805F9B34FB}";
inline const std::string kCharacteristicText = "{0000FFF1-0000-1000-8000-00805F9B34FB}";

inline const std::string kFound = trovalin::log_text::FoundDeviceLine(kName, kPistolAddress);
inline const std::string kConnecting = trovalin::log_text::kConnecting + kAddressText;
inline const std::string kConnectFailed = trovalin::log_text::kConnectFailed + kAddressText;
inline const std::string kConnected = trovalin::log_text::kConnectedTo + kName;
inline const std::string kDisconnected = trovalin::log_text::kDisconnectedFrom + kName;
inline const std::string kFoundService = trovalin::log_text::kFoundService + kServiceText;
inline const std::string kCharacteristicsFailed =
    trovalin::log_text::kCharacteristicsFailed + kServiceText;
inline const std::string kSubscribing = trovalin::log_text::kSubscribing + kCharacteristicText;
inline const std::string kSubscribed = trovalin::log_text::kSubscribed + kCharacteristicText;
inline const std::string kSubscribeFailed =
    trovalin::log_text::kSubscribeFailed + kCharacteristicText;
inline const std::string kFireLine =
    trovalin::log_text::kReceivedData + std::string("91 1 2 3 4 93 END");
inline const std::string kEjectLine =
    trovalin::log_text::kReceivedData + std::string("92 0 92 93 END");
inline const std::string kLoadLine =
    trovalin::log_text::kReceivedData + std::string("92 1 93 93 END");

// A packet's bytes as the radios take a notification's value.
inline std::vector<uint8_t> PacketBytes(trovalin::accessory::Packet packet) {
    const auto bytes = trovalin::accessory::Bytes(packet);
    return {bytes.begin(), bytes.end()};
}

// A scan's lines once it hears the pistol, and a connection's lines up to the subscription.
inline const std::vector<std::string> kDiscovery = {kFound, trovalin::log_text::kTargetFound,
                                                    trovalin::log_text::kWatcherStopped};
inline const std::vector<std::string> kConnection = {
    kConnecting,  kConnected,  kFoundService,
    kSubscribing, kSubscribed, trovalin::log_text::kDeviceConnected};

// The loaded driver's lines from its start to its first connection.
inline std::vector<std::string> FirstConnectionLines() {
    std::vector<std::string> lines = {trovalin::log_text::kTrovalinRunning,
                                      trovalin::log_text::kWatcherStarting};
    lines.insert(lines.end(), kDiscovery.begin(), kDiscovery.end());
    lines.insert(lines.end(), kConnection.begin(), kConnection.end());
    return lines;
}

}  // namespace test_support::pistol_lines
