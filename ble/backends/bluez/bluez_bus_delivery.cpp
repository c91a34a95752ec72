/*
 * Queues events for the delivery thread and lets other threads wait until it has caught up. Both
 * waits post a marker behind the events already queued: Fence is satisfied once its marker has
 * run, WaitUntilIdle only once a marker finds nothing queued behind it.
 */
#include "ble/backends/bluez/bluez_bus_internal.h"

#include <future>

namespace trovalin::ble::bluez {

void Bus::Post(std::function<void()> event) {
    delivery_.Post([this, event = std::move(event)] {
        try {
            event();
        } catch (const PlatformError& error) {
            // A wait inside the event that Interrupt ended is the way out working, not a fault.
            if (error.code() != kErrorAborted) {
                counters_.escapedHandlerErrors.fetch_add(1);
            }
        } catch (...) {
            counters_.escapedHandlerErrors.fetch_add(1);
        }
    });
}

bool Bus::OnDeliveryThread() const {
    return delivery_.OnDeliveryThread();
}

bool Bus::Fence(std::chrono::milliseconds timeout) {
    // The delivery thread cannot wait for a marker that only it can run.
    if (OnDeliveryThread()) {
        return true;
    }
    // Shared, because after a time-out or an interruption the marker is still queued and may write
    // to it later.
    auto reached = std::make_shared<bool>(false);
    Post([this, reached] {
        std::lock_guard lock(mutex_);
        *reached = true;
        stateChanged_.notify_all();
    });
    std::unique_lock lock(mutex_);
    return WaitUntil(lock, std::chrono::steady_clock::now() + timeout, "delivery",
                     [&] { return *reached; });
}

bool Bus::WaitUntilIdle(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto idle = std::make_shared<std::promise<bool>>();
        std::future<bool> future = idle->get_future();
        // An event that a handler posts meanwhile lands behind this marker; Queued() is then true
        // and another round follows, under the same deadline.
        Post([idle, this] { idle->set_value(!delivery_.Queued()); });
        if (future.wait_until(deadline) != std::future_status::ready) {
            return false;
        }
        try {
            if (future.get()) {
                return true;
            }
        } catch (const std::future_error&) {
            return false;  // stopped: the marker was dropped
        }
    }
}

void Bus::Flush(Outbox& outbox) {
    for (std::function<void()>& event : outbox.events) {
        Post(std::move(event));
    }
    outbox.events.clear();
    // Waiters recheck what the caller changed under mutex_, even when there were no events.
    stateChanged_.notify_all();
}

}  // namespace trovalin::ble::bluez
