// The backend's Interrupt and Resume, shared with every bus it opens.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace trovalin::ble::bluez {

// While interrupted, every wait for bluetoothd (or for the bus's own threads) ends with
// PlatformError(kErrorAborted). A bus registers how to wake its waiters; Interrupt wakes them all.
class BluezInterruption {
public:
    bool Interrupted() const noexcept { return interrupted_.load(); }
    void Interrupt() noexcept;
    void Resume() noexcept;
    // `wake` runs with the registry's lock held, so it must not call back in here.
    int64_t AddWaker(std::function<void()> wake);
    void RemoveWaker(int64_t id) noexcept;
    // What is waited for right now (a method's name, "device", "delivery", "loop", "pause",
    // "handler"), for tests that need to act while a wait is blocked.
    void Blocked(const std::string& what);
    void Unblocked(const std::string& what);
    bool IsBlocked(const std::string& what) const;

private:
    std::atomic<bool> interrupted_{false};
    std::mutex mutex_;
    std::map<int64_t, std::function<void()>> wakers_;
    int64_t next_ = 0;
    mutable std::mutex blockedMutex_;  // never held while anything else is taken
    std::multiset<std::string> blocked_;
};

}  // namespace trovalin::ble::bluez
