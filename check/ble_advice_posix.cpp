/*
 * Fixed texts for Linux, with the shell commands to type set in backquotes.
 */
#include "check/ble_advice.h"

namespace trovalin::check::advice {

// A noun phrase without a full stop, because the service check appends " answers." or " does not
// answer." to it.
std::string ServiceName() {
    return "bluetoothd (BlueZ) on the system bus";
}

std::string StartService() {
    return "Start the Bluetooth service: `sudo systemctl start bluetooth` (and `sudo systemctl "
           "enable bluetooth` to have it at every boot). If it is not installed, install your "
           "distribution's bluez package.";
}

std::string ConnectAdapter() {
    return "Plug in a Bluetooth adapter (or enable the built-in one in the firmware settings) and "
           "check that the kernel sees it: `bluetoothctl list` should show it.";
}

std::string PowerOn() {
    return "Switch the adapter on: `bluetoothctl power on` (or in your desktop's Bluetooth "
           "settings).";
}

std::string Unblock() {
    // The order matters: a radio blocked by rfkill cannot be powered on. Software cannot lift a
    // hard block, hence the advice about the switch.
    return "Unblock the radio: `rfkill unblock bluetooth`, then `bluetoothctl power on`. If rfkill "
           "reports a hard block, use the laptop's wireless switch or key, or leave airplane "
           "mode.";
}

// Takes no address, so the person fills in the placeholder.
std::string ForgetDevice() {
    return "Remove the pistol from the system's devices (`bluetoothctl remove <address>`), switch "
           "it off and on, and run the check again.";
}

}  // namespace trovalin::check::advice
