// The delivery thread of a bus: every event that bluetoothd's signals raise reaches its handlers
// here, one at a time and in order.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "ble/backends/bluez/bluez_connection.h"
#include "ble/delivery/ble_delivery.h"

namespace trovalin::ble::bluez {

// What a change under the bus's lock raises: events to post and objects to release once the lock
// is given up (an object's last release runs its destructor, which takes the lock). Declared
// before the lock is taken, so that `keep` outlives it.
struct Outbox {
    std::vector<std::shared_ptr<void>> keep;
    std::vector<std::function<void()>> events;
};

class BluezDelivery {
public:
    BluezDelivery(HandlerCounters& counters, BluezConnection& connection)
        : counters_(counters), connection_(connection) {}

    void Post(std::function<void()> event);
    // Posts the outbox's events and wakes the waits on the bus's lock; after the lock is given up.
    void Flush(Outbox& outbox);
    // Returns once every event posted before has been delivered (at once on the delivery thread
    // itself). False on time-out, or at once when interrupted.
    bool Fence(std::chrono::milliseconds timeout);
    // Returns once nothing is queued for delivery: events that handlers cause are delivered too.
    bool WaitUntilIdle(std::chrono::milliseconds timeout);
    // Whether the caller is the delivery thread: a handler, or what a handler calls.
    bool OnDeliveryThread() const;
    // Ends the thread and drops undelivered events.
    void Close() noexcept { delivery_.Close(); }
    HandlerCounters& counters() { return counters_; }

private:
    HandlerCounters& counters_;
    BluezConnection& connection_;
    DeliveryQueue delivery_;
};

}  // namespace trovalin::ble::bluez
