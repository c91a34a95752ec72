/*
 * Fixed texts for Windows, which lead through its settings and tools rather than shell commands.
 */
#include "check/ble_advice.h"

namespace trovalin::check::advice {

std::string ServiceName() {
    return "the Windows Bluetooth service (Windows.Devices.Bluetooth)";
}

std::string StartService() {
    return "Make sure the \"Bluetooth Support Service\" is running (services.msc, startup type "
           "Automatic) and that this is Windows 10 version 1709 or later, the first with the "
           "Bluetooth adapter classes.";
}

std::string ConnectAdapter() {
    // A warning sign in Device Manager means that the adapter is plugged in but its driver or
    // device has a problem.
    return "Plug in a Bluetooth adapter (or enable the built-in one) and check that Device Manager "
           "lists it under Bluetooth without a warning sign.";
}

std::string PowerOn() {
    return "Switch Bluetooth on: Settings > Bluetooth & devices > Bluetooth.";
}

std::string Unblock() {
    // Airplane mode comes first; leaving it does not switch on a radio that was off before.
    return "Leave airplane mode and switch Bluetooth on: Settings > Network & internet > "
           "Airplane mode, then Settings > Bluetooth & devices > Bluetooth.";
}

std::string ForgetDevice() {
    // A Bluetooth LE device can be used without pairing, so it may not be listed.
    return "Remove the pistol in Settings > Bluetooth & devices (if it is listed), switch it off "
           "and on, and run the check again.";
}

}  // namespace trovalin::check::advice
