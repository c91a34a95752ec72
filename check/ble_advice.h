// What a person does about a Bluetooth fault on this platform: the words differ between Linux
// (bluetoothd, bluetoothctl, rfkill) and Windows (its Bluetooth service and settings), the checks
// do not. One implementation file per platform.
#pragma once

#include <string>

namespace trovalin::check::advice {

// The platform's Bluetooth service, as a person knows it ("bluetoothd (BlueZ) on the system bus").
std::string ServiceName();
// The service does not answer.
std::string StartService();
// The service answers but there is no adapter.
std::string ConnectAdapter();
// The adapter is switched off.
std::string PowerOn();
// The adapter is blocked (rfkill, airplane mode).
std::string Unblock();
// The accessory is known to the system but cannot be opened or reached: forget it and retry.
std::string ForgetDevice();

}  // namespace trovalin::check::advice
