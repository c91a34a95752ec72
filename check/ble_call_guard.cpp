/*
 * Bounds a blocking backend call with a thread that watches the clock and the stop request, and
 * interrupts the backend when either ends the wait.
 */
#include "check/ble_call_guard.h"

#include <cstdio>
#include <utility>

namespace trovalin::check {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string PlatformErrorText(const ble::PlatformError& error) {
    std::string text = error.what();
    // A generic failure with a text is returned as it is; code 0x8007007F adds " (error
    // 0x8007007F)".
    if (error.code() == ble::kErrorFail && !text.empty()) {
        return text;
    }
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(error.code()));
    return text + " (error " + code + ")";
}

CallWatchdog::CallWatchdog(ble::BluetoothLE& bluetooth, std::chrono::milliseconds timeout,
                           std::function<bool()> stopRequested)
    : bluetooth_(bluetooth) {
    thread_ = std::thread([this, timeout, stop = std::move(stopRequested)] {
        const auto deadline = Clock::now() + timeout;
        std::unique_lock lock(mutex_);
        while (!done_) {
            CallCut cut = CallCut::None;
            if (Clock::now() >= deadline) {
                cut = CallCut::TimedOut;
            } else if (stop && stop()) {
                cut = CallCut::Stopped;
            }
            if (cut != CallCut::None) {
                // Recorded before Interrupt and under the lock, so that the call it ends finds the
                // reason in cut().
                cut_ = cut;
                bluetooth_.Interrupt();
                return;
            }
            // Polls the stop request about every 50 ms; the destructor's notify ends the wait
            // early.
            changed_.wait_for(lock, 50ms);
        }
    });
}

CallWatchdog::~CallWatchdog() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    changed_.notify_all();
    thread_.join();
    // The thread has been joined, so `cut_` is final and needs no lock. Only an interrupted
    // backend is resumed.
    if (cut_ != CallCut::None) {
        bluetooth_.Resume();
    }
}

CallCut CallWatchdog::cut() {
    std::lock_guard lock(mutex_);
    return cut_;
}

}  // namespace trovalin::check
