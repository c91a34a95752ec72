// What the pieces of the bus share among themselves: reading sd-bus messages, the device records
// made from bluetoothd's properties, and the bus's interruptible wait.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "ble/backends/bluez/bluez_bus.h"

namespace trovalin::ble::bluez {

// ---- Decoding, with sd-bus's message reader (bluez_bus_decode.cpp); each throws on failure ----

void Check(int result, const char* what);
std::string ReadText(sd_bus_message* message, char type = SD_BUS_TYPE_STRING);
std::vector<std::string> ReadTexts(sd_bus_message* message);
// a{sv}
Properties ReadProperties(sd_bus_message* message);
// a{sa{sv}}
Interfaces ReadInterfaces(sd_bus_message* message);
// a{oa{sa{sv}}}
ManagedObjects ReadManagedObjects(sd_bus_message* message);

// ---- The device cache (bluez_device_cache.cpp) ----

bool IsUnder(const std::string& path, const std::string& parent);
DeviceRecord RecordOf(const std::string& path, const Properties& properties);

// ---- Calls (bluez_bus_calls.cpp) ----

[[noreturn]] void ThrowAborted();

template <typename Done>
bool Bus::WaitUntil(std::unique_lock<std::mutex>& lock,
                    std::chrono::steady_clock::time_point deadline, const char* what, Done done) {
    if (done() || interruption_->Interrupted()) {
        return done();
    }
    const std::string label(what);
    interruption_->Blocked(label);
    stateChanged_.wait_until(lock, deadline,
                             [&] { return done() || interruption_->Interrupted(); });
    interruption_->Unblocked(label);
    return done();
}

}  // namespace trovalin::ble::bluez
