// A blocking call of the BLE backend, bounded: the platforms give the calls that open a device,
// list its services or characteristics or write its subscription no time-out of their own, and a
// person may stop the check while one waits. Also the text a platform error is reported with.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ble/api/ble_api.h"

namespace trovalin::check {

// The error's text, with its code where the code tells more than the text: not the generic failure
// (E_FAIL) a backend reports with a text of its own, such as BlueZ's "cannot connect to the bus".
std::string PlatformErrorText(const ble::PlatformError& error);

// How a bounded call ended when it did not return.
enum class CallCut { None, TimedOut, Stopped };

// A watchdog thread interrupts the backend once the time-out passes or a stop is requested, which
// ends the call with PlatformError(kErrorAborted); the backend is resumed afterwards.
class CallWatchdog {
public:
    CallWatchdog(ble::BluetoothLE& bluetooth, std::chrono::milliseconds timeout,
                 std::function<bool()> stopRequested);
    ~CallWatchdog();
    CallWatchdog(const CallWatchdog&) = delete;
    CallWatchdog& operator=(const CallWatchdog&) = delete;

    // Why the call was ended; valid once the call has returned or thrown.
    CallCut cut();

private:
    ble::BluetoothLE& bluetooth_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    CallCut cut_ = CallCut::None;
    std::thread thread_;
};

// The outcome of a bounded call: its value, or why there is none.
template <typename T>
struct Bounded {
    std::optional<T> value;
    CallCut cut = CallCut::None;
    std::string error;  // a platform error, when neither a value nor a cut
};

// Runs call() under a watchdog; stop may be empty.
template <typename F>
auto CallBounded(ble::BluetoothLE& bluetooth, std::chrono::milliseconds timeout,
                 const std::function<bool()>& stop, F&& call) -> Bounded<decltype(call())> {
    Bounded<decltype(call())> out;
    CallWatchdog watchdog(bluetooth, timeout, stop);
    try {
        out.value.emplace(call());
    } catch (const ble::PlatformError& error) {
        out.cut = watchdog.cut();
        out.error = PlatformErrorText(error);
    } catch (const std::exception& error) {
        out.cut = watchdog.cut();
        out.error = error.what();
    }
    if (out.value) {
        out.cut = CallCut::None;
    }
    return out;
}

}  // namespace trovalin::check
