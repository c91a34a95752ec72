/*
 * Keeps what a test has scripted in arrays indexed by operation and applies it as calls pass
 * through. Enter opens a call, counting it and perhaps throwing; After closes it by running one
 * queued hook. Between the two, HoldIfHeld, TakeRefusal and Latency give what a blocking call's
 * completion needs. One mutex guards all of it, so tasks are handed back to the caller or run once
 * the lock is gone.
 */
#include "sim/radio/radio_script.h"

#include <algorithm>
#include <utility>

namespace sim {

void RadioScript::FailNext(Operation op, int times, int skip, int32_t error) {
    std::lock_guard lock(mutex_);
    // Replaces the operation's earlier fault, including what was left of its counts.
    faults_[Index(op)] = {times, skip, error};
}

void RadioScript::RefuseNext(Operation op, GattCommunicationStatus status) {
    std::lock_guard lock(mutex_);
    refusals_[Index(op)] = status;
}

void RadioScript::During(Operation op, Task hook) {
    std::lock_guard lock(mutex_);
    hooks_[Index(op)].push_back(std::move(hook));
}

void RadioScript::SetLatency(Operation op, std::chrono::milliseconds latency) {
    std::lock_guard lock(mutex_);
    latency_[Index(op)] = latency;
}

void RadioScript::Hold(Operation op) {
    std::lock_guard lock(mutex_);
    holding_.insert(op);
}

std::vector<RadioScript::Task> RadioScript::Release(Operation op) {
    std::vector<Task> released;
    std::lock_guard lock(mutex_);
    // Under the same lock as the sweep below, so no completion can be held in between and left
    // behind.
    holding_.erase(op);
    std::erase_if(held_, [&](Held& entry) {
        if (entry.op != op) {
            return false;
        }
        released.push_back(std::move(entry.complete));
        return true;
    });
    return released;
}

bool RadioScript::WaitForHeld(Operation op, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The condition is tested before waiting, so a completion already held answers true at once; a
    // timeout answers false.
    return heldChanged_.wait_for(lock, timeout, [&] {
        return std::any_of(held_.begin(), held_.end(),
                           [&](const Held& entry) { return entry.op == op; });
    });
}

std::vector<RadioScript::Task> RadioScript::Clear() {
    std::vector<Task> released;
    std::lock_guard lock(mutex_);
    for (Held& entry : held_) {
        released.push_back(std::move(entry.complete));
    }
    held_.clear();
    holding_.clear();
    // The call counts stay; only ClearCalls resets them.
    faults_ = {};
    refusals_ = {};
    hooks_ = {};
    latency_ = {};
    return released;
}

void RadioScript::ClearCalls() {
    std::lock_guard lock(mutex_);
    calls_ = {};
}

int RadioScript::Calls(Operation op) const {
    std::lock_guard lock(mutex_);
    return calls_[Index(op)];
}

void RadioScript::Enter(Operation op) {
    std::lock_guard lock(mutex_);
    ++calls_[Index(op)];
    Fault& fault = faults_[Index(op)];
    // Skips are used up first: with times 2 and skip 1, the first call acts, the next two throw
    // and the fourth acts.
    if (fault.times > 0) {
        if (fault.skip > 0) {
            --fault.skip;
        } else {
            --fault.times;
            throw trovalin::ble::PlatformError(fault.error, "scripted fault");
        }
    }
}

void RadioScript::After(Operation op) {
    Task hook;
    {
        std::lock_guard lock(mutex_);
        auto& queue = hooks_[Index(op)];
        if (!queue.empty()) {
            // Taken off the queue before it runs, so a hook that calls the same operation does not
            // start itself again.
            hook = std::move(queue.front());
            queue.pop_front();
        }
    }
    if (hook) {
        hook();
    }
}

std::optional<GattCommunicationStatus> RadioScript::TakeRefusal(Operation op) {
    std::lock_guard lock(mutex_);
    return std::exchange(refusals_[Index(op)], std::nullopt);
}

bool RadioScript::HoldIfHeld(Operation op, Task& complete) {
    {
        std::lock_guard lock(mutex_);
        if (!holding_.contains(op)) {
            return false;
        }
        held_.push_back({op, std::move(complete)});
    }
    // Wakes all waiters, as each may be waiting for a different operation.
    heldChanged_.notify_all();
    return true;
}

std::chrono::milliseconds RadioScript::Latency(Operation op) const {
    std::lock_guard lock(mutex_);
    return latency_[Index(op)];
}

}  // namespace sim
