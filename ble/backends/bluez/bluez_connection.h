// The connection to the bus: sd-bus's connection and the loop thread that alone uses it, method
// calls to bluetoothd with their time-outs, the signals it hands on, and the bus's lock with the
// interruptible wait on it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <systemd/sd-bus.h>

#include "ble/backends/bluez/bluez_backend.h"
#include "ble/backends/bluez/bluez_interruption.h"

namespace trovalin::ble::bluez {

// A call's D-Bus error answer, time-outs and a lost connection included, or a call that could not
// be sent; what() is "[name] message".
class BusError : public std::runtime_error {
public:
    BusError(std::string name, const std::string& message)
        : std::runtime_error("[" + name + "] " + message), name_(std::move(name)) {}
    const std::string& name() const noexcept { return name_; }

private:
    std::string name_;
};

bool IsTimeout(const BusError& error);

[[noreturn]] void ThrowAborted();

// Writes a call's arguments; reads an answer. Both run on the loop thread and throw on failure.
using MessageWriter = std::function<void(sd_bus_message*)>;
using MessageReader = std::function<void(sd_bus_message*)>;

class BluezConnection {
public:
    // What the loop thread hands on: bluetoothd's signals as they come, and the end of the
    // connection (not when stopped).
    struct Signals {
        std::function<void(sd_bus_message*)> objectManager;
        std::function<void(sd_bus_message*)> propertiesChanged;
        std::function<void(sd_bus_message*)> nameOwnerChanged;
        std::function<void()> lost;
    };

    BluezConnection(const Timeouts& timeouts, std::shared_ptr<BluezInterruption> interruption);
    ~BluezConnection();
    BluezConnection(const BluezConnection&) = delete;
    BluezConnection& operator=(const BluezConnection&) = delete;

    // Connects (the system bus when `busAddress` is empty), subscribes to bluetoothd's signals and
    // starts the loop thread. Throws PlatformError when the bus cannot be reached.
    void Open(const std::string& busAddress, Signals signals);
    // Ends the loop thread. Not from the loop thread itself.
    void Stop() noexcept;
    // False once the connection was lost or stopped.
    bool Alive() const { return alive_.load(); }
    const Timeouts& timeouts() const { return timeouts_; }
    BluezInterruption& interruption() const { return *interruption_; }

    // ---- Calls to bluetoothd, on the caller's thread ----
    // A method call, with the arguments `write` appends; `read` decodes the answer (on the loop
    // thread, in order with the signals). Throws BusError (the D-Bus error, time-outs included), or
    // PlatformError(kErrorClosed) once stopped.
    void Call(const std::string& path, const char* interface, const char* method,
              std::chrono::milliseconds timeout, MessageWriter write = {}, MessageReader read = {});
    // A call whose outcome does not matter (giving things up); never throws or waits.
    void Send(const std::string& path, const char* interface, const char* method) noexcept;
    // A call that gives something up (a connection, a notification session, discovery): awaited
    // like Call, its errors ignored; only sent, not awaited, while interrupted.
    void GiveUp(const std::string& path, const char* interface, const char* method,
                std::chrono::milliseconds timeout) noexcept;
    // Waits `duration`, unless interrupted (then throws PlatformError(kErrorAborted)).
    void Pause(std::chrono::milliseconds duration);

    // ---- The bus's lock ----
    // One lock for the whole bus: besides the calls' outcomes here, it guards the state of the
    // units built on this connection (the picture, discovery, the registered objects), so that a
    // signal changes them all at once and every wait below sees each change.
    std::unique_lock<std::mutex> Lock() const { return std::unique_lock(mutex_); }
    // Wakes the waits below; after a change made under the lock.
    void NotifyAll() noexcept { stateChanged_.notify_all(); }
    // Waits (`lock` holds the bus's lock) until `done`, the deadline or an interruption; known to
    // the interruption as blocked on `what`. Returns `done`'s last answer.
    template <typename Done>
    bool WaitUntil(std::unique_lock<std::mutex>& lock,
                   std::chrono::steady_clock::time_point deadline, const char* what, Done done);

private:
    void RunLoop() noexcept;
    // Hands `work` to the loop thread, which alone uses the connection. False once the loop ended.
    bool Submit(std::function<void(sd_bus*)> work);
    void Wake() noexcept;
    // Records a call's outcome (`errorName` null: answered) and wakes its caller.
    struct CallOutcome;
    struct PendingCall;
    void Finish(CallOutcome& outcome, const char* errorName = nullptr,
                const std::string& errorMessage = {});
    static int OnReply(sd_bus_message* reply, void* pending, sd_bus_error* error) noexcept;

    const Timeouts timeouts_;
    Signals signals_;
    // The connection (sd-bus, whose objects are not thread-safe): opened by Open, then used and
    // closed by the loop thread alone; every other thread hands it work through Submit.
    sd_bus* connection_ = nullptr;
    int wakeFd_ = -1;  // an eventfd that ends the loop's poll
    std::mutex workMutex_;
    std::vector<std::function<void(sd_bus*)>> work_;
    bool loopEnded_ = false;  // guarded by workMutex_
    bool loopStarted_ = false;
    std::thread loop_;
    const std::shared_ptr<BluezInterruption> interruption_;
    int64_t waker_ = 0;
    std::atomic<bool> alive_{true};
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;
    std::condition_variable stateChanged_;
};

template <typename Done>
bool BluezConnection::WaitUntil(std::unique_lock<std::mutex>& lock,
                                std::chrono::steady_clock::time_point deadline, const char* what,
                                Done done) {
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
