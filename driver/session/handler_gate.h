// How the BLE thread shuts its event handlers out when it ends: a gate the handlers enter and
// leave, which the thread closes.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace trovalin {

// Lets the thread shut its handlers out. Handlers enter before they touch anything and leave when
// done; once Close has returned, no handler is inside and none gets in any more. Close waits only
// for handlers already inside, which never wait for the thread.
class HandlerGate {
public:
    bool Enter() noexcept {
        if ((state_.fetch_add(1) & kClosed) != 0) {
            state_.fetch_sub(1);
            return false;
        }
        return true;
    }
    void Leave() noexcept { state_.fetch_sub(1); }
    void Close() noexcept {
        state_.fetch_or(kClosed);
        while ((state_.load() & ~kClosed) != 0) {
            std::this_thread::yield();
        }
    }

private:
    static constexpr uint32_t kClosed = 1u << 31;
    std::atomic<uint32_t> state_{0};
};

class HandlerScope {
public:
    explicit HandlerScope(HandlerGate& gate) noexcept : gate_(gate), entered_(gate.Enter()) {}
    ~HandlerScope() {
        if (entered_) {
            gate_.Leave();
        }
    }
    HandlerScope(const HandlerScope&) = delete;
    HandlerScope& operator=(const HandlerScope&) = delete;
    explicit operator bool() const { return entered_; }

private:
    HandlerGate& gate_;
    const bool entered_;
};

}  // namespace trovalin
