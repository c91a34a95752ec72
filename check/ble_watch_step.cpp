/*
 * Passes queued notifications to the observer until the link is lost or a stop is requested, then
 * reports how many came. HandOver empties the queue that the subscription's handler fills, sharing
 * its mutex and condition variable, and RunWatchStep turns the result into a pass or a failure. A
 * lost link fails the check; a stop passes it, even with no notification received.
 */
#include "check/ble_watch_step.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ble/accessory/accessory_protocol.h"

namespace trovalin::check {

namespace {

using namespace std::chrono_literals;

// How the watch ended.
struct Watched {
    int count = 0;      // notifications received
    bool lost = false;  // the link was lost
};

// Hands the observer each notification, with the lock let go meanwhile, until the link is lost
// or a stop is requested and nothing is left to hand over.
Watched HandOver(BleCheckContext& context, BleNotificationQueue& notifications,
                 std::chrono::steady_clock::time_point subscribedAt) {
    Watched watched;
    std::unique_lock lock(notifications.mutex);
    while (true) {
        while (!notifications.queue.empty()) {
            std::vector<uint8_t> value = std::move(notifications.queue.front());
            notifications.queue.pop_front();
            lock.unlock();
            NotificationSeen seen;
            // Measured when the notification is handed over, not when it arrived, so time spent
            // waiting in the queue is included.
            seen.seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - subscribedAt)
                    .count();
            // Decoded before the next line moves the bytes out of value; the other way round there
            // would be nothing left to decode.
            seen.meaning = std::string(accessory::Meaning(accessory::Decode(value)));
            seen.bytes = std::move(value);
            context.observer.NotificationReceived(seen);
            ++watched.count;
            lock.lock();
        }
        // Looked at only with the queue empty, so notifications that came before the loss are
        // still shown and counted.
        if (notifications.disconnected) {
            watched.lost = true;
            return watched;
        }
        lock.unlock();
        const bool stop = context.StopRequested();
        lock.lock();
        // The lock was let go for the stop query and a notification may have come in between; the
        // queue is tested again so that it is not left behind.
        if (stop && notifications.queue.empty()) {
            return watched;
        }
        // A stop request does not signal this condition, so the timeout bounds how long one goes
        // unnoticed. Waking early is harmless: the loop tests everything again.
        notifications.arrived.wait_for(lock, 50ms);
    }
}

std::string Notifications(int count) {
    return std::to_string(count) + " notification" + (count == 1 ? "" : "s");
}

}  // namespace

void RunWatchStep(BleCheckContext& context, BleNotificationQueue& notifications,
                  std::chrono::steady_clock::time_point subscribedAt) {
    if (!context.options.watch) {
        return;
    }
    context.report.Start(kNotificationsStep);
    const Watched watched = HandOver(context, notifications, subscribedAt);
    CheckItem item;
    item.data["received"] = watched.count;
    if (watched.lost) {
        context.report.Fail(
            kNotificationsStep,
            "The connection to the pistol was lost after " + Notifications(watched.count) + ".",
            kReachRemedy, std::move(item));
        return;
    }
    context.report.Pass(kNotificationsStep, Notifications(watched.count) + " received.",
                        std::move(item));
}

}  // namespace trovalin::check
