/*
 * Lets a test script the radio: faults, refusals, hooks and delays are stored by operation under
 * the radio's lock, for later operations to meet. Hold and Release control when the answers of an
 * operation go on, and the last three methods act on the delivery queue directly.
 */
#include "sim/radio/sim_radio_objects.h"

namespace sim {

void Radio::FailNext(Operation op, int times, int skip, int32_t error) {
    std::lock_guard lock(impl_->mutex);
    // One slot per operation, so a new call replaces the earlier fault instead of adding to it.
    impl_->faults[Index(op)] = {times, skip, error};
}

void Radio::RefuseNext(Operation op, GattCommunicationStatus status) {
    std::lock_guard lock(impl_->mutex);
    impl_->refusals[Index(op)] = status;
}

void Radio::During(Operation op, std::function<void()> hook) {
    std::lock_guard lock(impl_->mutex);
    // Hooks add up, unlike faults and refusals.
    impl_->hooks[Index(op)].push_back(std::move(hook));
}

void Radio::SetLatency(Operation op, std::chrono::milliseconds latency) {
    std::lock_guard lock(impl_->mutex);
    impl_->latency[Index(op)] = latency;
}

void Radio::Hold(Operation op) {
    std::lock_guard lock(impl_->mutex);
    impl_->holding.insert(op);
}

void Radio::Release(Operation op) {
    std::lock_guard lock(impl_->mutex);
    // The hold is lifted and the waiting tasks are queued under one lock, in the order they were
    // held. Entries of other operations stay.
    impl_->holding.erase(op);
    std::erase_if(impl_->held, [&](Impl::Held& entry) {
        if (entry.op != op) {
            return false;
        }
        impl_->Queue(std::move(entry.task));
        return true;
    });
}

bool Radio::WaitForHeld(Operation op, std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    // Returns at once if a matching task is already held, and false if none appears in time. The
    // lock is released while waiting.
    return impl_->changed.wait_for(lock, timeout, [&] {
        return std::any_of(impl_->held.begin(), impl_->held.end(),
                           [&](const Impl::Held& entry) { return entry.op == op; });
    });
}

void Radio::PauseEvents() {
    impl_->delivery.Pause();
}

void Radio::ResumeEvents() {
    impl_->delivery.Resume();
}

bool Radio::WaitUntilIdle(std::chrono::milliseconds timeout) {
    // Waits without the radio's lock, since queued work such as Tick needs it to finish.
    return impl_->delivery.WaitUntilIdle(timeout);
}

}  // namespace sim
