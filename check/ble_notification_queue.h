// What the device's handlers hand to the watch: the characteristic's notifications as they come,
// and whether the link was lost. The handlers run on the platform's threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace trovalin::check {

struct BleNotificationQueue {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<std::vector<uint8_t>> queue;
    bool disconnected = false;
};

}  // namespace trovalin::check
