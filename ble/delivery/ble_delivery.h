// How a backend's events reach the handlers registered for them: the handler lists its objects
// keep, one per event, and the delivery queue whose one thread runs what the backend raises, one
// thing at a time and in the order it was raised.
//
// An event is raised with a snapshot of the handlers registered at that moment (HandlerList's
// Snapshot), which keeps them alive until it is delivered: a handler removed in the meantime can
// still be called (as ble_api.h allows), a handler added in the meantime is not.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "ble/api/ble_api.h"

namespace trovalin::ble {

// What the handlers of a backend did: the calls made, and the exceptions that escaped them.
struct HandlerCounters {
    std::atomic<int> handlerCalls{0};
    std::atomic<int> escapedHandlerErrors{0};
};

// Handlers of one event of one object. Tokens are unique in the process. Every member may be called
// from any thread, a handler of the list included.
template <typename Handler>
class HandlerList {
public:
    using Shared = std::shared_ptr<const Handler>;

    EventToken Add(Handler handler) {
        static std::atomic<int64_t> next{1};
        const EventToken token{next.fetch_add(1)};
        auto shared = std::make_shared<const Handler>(std::move(handler));
        std::lock_guard lock(mutex_);
        entries_.emplace_back(token.value, std::move(shared));
        return token;
    }
    void Remove(EventToken token) {
        std::vector<Shared> removed;  // released outside the lock: a handler may own anything
        std::lock_guard lock(mutex_);
        std::erase_if(entries_, [&](auto& entry) {
            if (entry.first != token.value) {
                return false;
            }
            removed.push_back(std::move(entry.second));
            return true;
        });
    }
    void Clear() {
        std::vector<std::pair<int64_t, Shared>> removed;
        std::lock_guard lock(mutex_);
        removed.swap(entries_);
    }
    std::vector<Shared> Snapshot() const {
        std::lock_guard lock(mutex_);
        std::vector<Shared> handlers;
        handlers.reserve(entries_.size());
        for (const auto& entry : entries_) {
            handlers.push_back(entry.second);
        }
        return handlers;
    }
    int Count() const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(entries_.size());
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<int64_t, Shared>> entries_;
};

// Calls each handler of a snapshot in turn; what escapes one is counted and loses that handler its
// event.
template <typename Handler, typename... Args>
void InvokeAll(HandlerCounters& counters,
               const std::vector<std::shared_ptr<const Handler>>& handlers,
               Args&... args) noexcept {
    for (const auto& handler : handlers) {
        counters.handlerCalls.fetch_add(1);
        try {
            (*handler)(args...);
        } catch (...) {
            counters.escapedHandlerErrors.fetch_add(1);
        }
    }
}

// One thread that runs the tasks posted to it, one at a time, in the order they were posted; a
// task posted for later joins the queue once it is due. No lock of the queue is held while a task
// runs, so a task may post more. What escapes a task is dropped.
class DeliveryQueue {
public:
    using Task = std::function<void()>;
    using Clock = std::chrono::steady_clock;

    // Starts the thread.
    DeliveryQueue();
    // Closes the queue.
    ~DeliveryQueue();
    DeliveryQueue(const DeliveryQueue&) = delete;
    DeliveryQueue& operator=(const DeliveryQueue&) = delete;

    // Queues `task`; once closed, drops it.
    void Post(Task task);
    // Queues `task` once `due` has come. A task `inBackground` (a periodic one) is no work that
    // WaitUntilIdle waits for.
    void PostAt(Clock::time_point due, Task task, bool inBackground = false);
    // Until Resume, nothing runs: what is posted meanwhile queues up.
    void Pause();
    void Resume();
    // Ends the thread once the task it runs (if any) returns, and drops what it did not run. From
    // the queue's own thread, the thread ends once that task returns.
    void Close() noexcept;

    bool OnDeliveryThread() const;
    // Whether anything is queued to run now; for a task that needs to know whether it is the last.
    bool Queued() const;
    // Returns once nothing is queued, running or due later (background tasks aside). False on
    // time-out.
    bool WaitUntilIdle(std::chrono::milliseconds timeout);

private:
    struct State;
    static void Run(const std::shared_ptr<State>& state) noexcept;

    // Shared with the thread, so that the thread can outlive the queue when it closes it itself.
    const std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace trovalin::ble
