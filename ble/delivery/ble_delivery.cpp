/*
 * Runs posted tasks on one worker thread that loops over a state block guarded by a single mutex.
 * Post appends to a first-in, first-out queue and PostAt to a list sorted by due time; the worker
 * moves due entries behind what is already queued, then takes the front task. The worker and
 * WaitUntilIdle sleep on the same condition variable, so changes wake it with notify_all:
 * notify_one could wake the wrong waiter.
 */
#include "ble/delivery/ble_delivery.h"

#include <algorithm>

namespace trovalin::ble {

struct DeliveryQueue::State {
    struct Timed {
        Clock::time_point due;
        uint64_t sequence = 0;
        Task task;
        bool inBackground = false;
    };

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<Task> fifo;
    std::vector<Timed> timed;  // ordered by (due, sequence)
    uint64_t nextSequence = 0;
    // Falls in the same locked step that moves the entry to `fifo`, so Idle cannot miss a task
    // between the two.
    int pendingTimed = 0;  // timed tasks that are work
    bool running = false;
    bool paused = false;
    bool closed = false;
    std::atomic<std::thread::id> thread{};

    // The caller holds the mutex. A background task counts as well once it is due and sits in
    // `fifo` or runs.
    bool Idle() const { return fifo.empty() && !running && pendingTimed == 0; }
};

DeliveryQueue::DeliveryQueue() : state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_] { Run(state); });
}

DeliveryQueue::~DeliveryQueue() {
    Close();
}

void DeliveryQueue::Run(const std::shared_ptr<State>& state) noexcept {
    State& s = *state;
    // Stored here, not by the constructor: the first task may run before the constructor returns.
    s.thread.store(std::this_thread::get_id());
    std::unique_lock lock(s.mutex);
    for (;;) {
        if (s.closed) {
            return;
        }
        const auto now = Clock::now();
        while (!s.timed.empty() && s.timed.front().due <= now) {
            if (!s.timed.front().inBackground) {
                --s.pendingTimed;
            }
            s.fifo.push_back(std::move(s.timed.front().task));
            s.timed.erase(s.timed.begin());
        }
        // While paused, due entries still move to `fifo`, but nothing leaves it.
        if (!s.paused && !s.fifo.empty()) {
            Task task = std::move(s.fifo.front());
            s.fifo.pop_front();
            // Set before unlocking; otherwise WaitUntilIdle could find an empty queue while the
            // task still runs.
            s.running = true;
            lock.unlock();
            try {
                task();
            } catch (...) {
            }
            task = nullptr;  // whatever it held goes away outside the lock
            lock.lock();
            s.running = false;
            s.changed.notify_all();
            continue;
        }
        if (s.timed.empty()) {
            s.changed.wait(lock);
        } else {
            // A copy: wait_until reads its deadline again after waking, when a PostAt in
            // between may have moved the vector's elements.
            const Clock::time_point due = s.timed.front().due;
            s.changed.wait_until(lock, due);
        }
    }
}

void DeliveryQueue::Post(Task task) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) {
            return;  // `task` goes away outside the lock
        }
        state_->fifo.push_back(std::move(task));
    }
    state_->changed.notify_all();
}

void DeliveryQueue::PostAt(Clock::time_point due, Task task, bool inBackground) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) {
            return;
        }
        State::Timed entry{due, ++state_->nextSequence, std::move(task), inBackground};
        auto& timed = state_->timed;
        // Keeps tasks with the same due time in posting order: with sequences 1 and 2 already
        // there, a third goes in after both.
        const auto at = std::upper_bound(
            timed.begin(), timed.end(), entry, [](const State::Timed& a, const State::Timed& b) {
                return a.due < b.due || (a.due == b.due && a.sequence < b.sequence);
            });
        timed.insert(at, std::move(entry));
        if (!inBackground) {
            ++state_->pendingTimed;
        }
    }
    state_->changed.notify_all();
}

void DeliveryQueue::Pause() {
    std::lock_guard lock(state_->mutex);
    state_->paused = true;
}

void DeliveryQueue::Resume() {
    {
        std::lock_guard lock(state_->mutex);
        state_->paused = false;
    }
    state_->changed.notify_all();
}

void DeliveryQueue::Close() noexcept {
    // Declared outside the locked block so that the dropped tasks are destroyed without the mutex:
    // what they own may call back into the queue.
    std::deque<Task> dropped;
    std::vector<State::Timed> droppedTimed;
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        dropped.swap(state_->fifo);
        droppedTimed.swap(state_->timed);
        state_->pendingTimed = 0;
    }
    state_->changed.notify_all();
    if (thread_.joinable()) {
        // A task may close the queue that runs it. A thread cannot join itself, so it is detached
        // and Run ends on its own reference to the state.
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
}

bool DeliveryQueue::OnDeliveryThread() const {
    return std::this_thread::get_id() == state_->thread.load();
}

bool DeliveryQueue::Queued() const {
    std::lock_guard lock(state_->mutex);
    return !state_->fifo.empty();
}

// A paused queue with a task in it is not idle, so this then waits out the time-out unless Resume
// or Close intervenes. The same holds for a call from a task, which is itself running.
bool DeliveryQueue::WaitUntilIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->Idle(); });
}

}  // namespace trovalin::ble
