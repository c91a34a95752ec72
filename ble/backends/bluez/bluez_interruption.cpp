/*
 * Holds the interruption flag and runs the registered wakers when it is raised, while a separately
 * locked multiset tracks which waits are blocked at the moment.
 */
#include "ble/backends/bluez/bluez_interruption.h"

namespace trovalin::ble::bluez {

void BluezInterruption::Interrupt() noexcept {
    std::lock_guard lock(mutex_);
    // Set before the wakers run, so a waiter that wakes and checks Interrupted finds it true.
    interrupted_.store(true);
    for (const auto& entry : wakers_) {
        try {
            entry.second();
        } catch (...) {
        }
    }
}

void BluezInterruption::Resume() noexcept {
    std::lock_guard lock(mutex_);
    interrupted_.store(false);
}

int64_t BluezInterruption::AddWaker(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    const int64_t id = ++next_;
    wakers_.emplace(id, std::move(wake));
    return id;
}

void BluezInterruption::RemoveWaker(int64_t id) noexcept {
    std::lock_guard lock(mutex_);
    // Takes the lock Interrupt holds while calling wakers, so once this returns the removed waker
    // is not running.
    wakers_.erase(id);
}

void BluezInterruption::Blocked(const std::string& what) {
    std::lock_guard lock(blockedMutex_);
    blocked_.insert(what);
}

void BluezInterruption::Unblocked(const std::string& what) {
    std::lock_guard lock(blockedMutex_);
    const auto it = blocked_.find(what);
    if (it != blocked_.end()) {
        // Erasing by iterator drops one entry; by key, two waits on "loop" would both vanish when
        // the first ends.
        blocked_.erase(it);
    }
}

bool BluezInterruption::IsBlocked(const std::string& what) const {
    std::lock_guard lock(blockedMutex_);
    return blocked_.contains(what);
}

}  // namespace trovalin::ble::bluez
