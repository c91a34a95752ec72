// The session state the BLE thread and its event handlers share.
#pragma once

#include <atomic>
#include <cstdint>

#include "driver/session/ble_session.h"
#include "driver/session/handler_gate.h"

namespace trovalin {

// The session state the handlers write. Every handler holds a share of it, so a late call (the
// platform may call a handler after its registration was removed) never reaches freed memory; the
// gate keeps such a call from acting once the thread has ended.
struct BleSessionShared {
    std::atomic<BleSessionState> sessionState{BleSessionState::StartScan};
    std::atomic<uint64_t> targetAddress{0};
    // Set by the advertisement handler before its own Stop, and taken by the stop it caused; the
    // thread clears it before each Start. A stop that finds it clear is the platform's own.
    std::atomic<bool> stopRequested{false};
    HandlerGate gate;
};

}  // namespace trovalin
