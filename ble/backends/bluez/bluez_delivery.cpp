/*
 * Runs events on the delivery queue so that exceptions from handlers end there and are counted,
 * except for aborted waits, and builds two waits on the same queue. Fence and WaitUntilIdle both
 * post a marker event and wait for it to run: one marker is enough for Fence, while WaitUntilIdle
 * repeats until a marker finds nothing queued behind it.
 */
#include "ble/backends/bluez/bluez_delivery.h"

#include <future>

namespace trovalin::ble::bluez {

void BluezDelivery::Post(std::function<void()> event) {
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

bool BluezDelivery::OnDeliveryThread() const {
    return delivery_.OnDeliveryThread();
}

bool BluezDelivery::Fence(std::chrono::milliseconds timeout) {
    // On the delivery thread the marker could not run before this call returned, so waiting for it
    // would be in vain.
    if (OnDeliveryThread()) {
        return true;
    }
    // Shared, because after a time-out the marker is still queued and writes to the flag when this
    // call is long over.
    auto reached = std::make_shared<bool>(false);
    Post([this, reached] {
        // The flag is set under the lock that the waiter tests it with, so the wake-up cannot fall
        // between its test and its sleep.
        auto lock = connection_.Lock();
        *reached = true;
        connection_.NotifyAll();
    });
    auto lock = connection_.Lock();
    return connection_.WaitUntil(lock, std::chrono::steady_clock::now() + timeout, "delivery",
                                 [&] { return *reached; });
}

bool BluezDelivery::WaitUntilIdle(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto idle = std::make_shared<std::promise<bool>>();
        std::future<bool> future = idle->get_future();
        // If the events before the marker have queued more, Queued() is true and another round
        // follows, against the same deadline.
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

void BluezDelivery::Flush(Outbox& outbox) {
    for (std::function<void()>& event : outbox.events) {
        Post(std::move(event));
    }
    outbox.events.clear();
    connection_.NotifyAll();
}

}  // namespace trovalin::ble::bluez
