// Hands a BLE session thread its passes one at a time: the thread parks in SleepOnePass until the
// test grants it a pass, and the test waits until it parks again (or has ended).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "driver/session/ble_session.h"

namespace test_support {

class StepPacer final : public trovalin::BleSessionPacer {
public:
    explicit StepPacer(std::chrono::milliseconds timeout = std::chrono::seconds(30))
        : timeout_(timeout) {}

    void SleepOnePass() override {
        std::unique_lock lock(mutex_);
        ++sleeps_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return credits_ > 0; });
        --credits_;
    }
    void SessionStarted(std::shared_ptr<const std::atomic<BleSessionState>> state) override {
        std::lock_guard lock(mutex_);
        state_ = std::move(state);
    }
    void Ended() {
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }
    // Waits until the thread is asleep or has ended.
    bool WaitParked() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout_, [&] { return sleeps_ > granted_ || ended_; });
    }
    // One pass: false when the thread had already ended or did not come back.
    bool Pass() {
        if (!WaitParked()) {
            return false;
        }
        std::unique_lock lock(mutex_);
        if (ended_) {
            return false;
        }
        ++granted_;
        ++credits_;
        changed_.notify_all();
        return changed_.wait_for(lock, timeout_, [&] { return sleeps_ > granted_ || ended_; });
    }
    BleSessionState CurrentState() {
        std::lock_guard lock(mutex_);
        return state_ ? state_->load() : BleSessionState::StartScan;
    }

private:
    const std::chrono::milliseconds timeout_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::shared_ptr<const std::atomic<BleSessionState>> state_;
    int sleeps_ = 0;
    int granted_ = 0;
    int credits_ = 0;
    bool ended_ = false;
};

}  // namespace test_support
