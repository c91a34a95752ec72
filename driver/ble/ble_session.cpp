#include "ble_session.h"

#include <chrono>
#include <thread>

#include "driver_state.h"

// Until the BLE link exists the thread only keeps its pace: it wakes every 500 ms and ends once
// bleRunning is false.
void BleSession() {
    while (bleRunning.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}
