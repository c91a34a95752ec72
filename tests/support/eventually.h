// Waiting in tests: a condition looked at again and again until it holds or the time-out passes,
// never a bare sleep that assumes how long another thread or process takes.
#pragma once

#include <chrono>
#include <thread>

namespace test_support {

// Whether `condition` holds within the time-out, looking every millisecond.
template <typename Condition>
bool Eventually(Condition&& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace test_support
