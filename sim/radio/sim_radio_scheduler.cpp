#include "sim_radio_objects.h"

namespace sim {

void Radio::Impl::StartAdvertising() {
    for (auto& [address, peripheral] : peripherals) {
        if (peripheral.setup.advertisingInterval.count() > 0 && !peripheral.ticking) {
            peripheral.ticking = true;
            ScheduleTick(address, peripheral.generation, peripheral.setup.advertisingInterval);
        }
    }
}

void Radio::Impl::ScheduleTick(uint64_t address, uint64_t generation,
                               std::chrono::milliseconds interval) {
    AddTimed(
        Clock::now() + interval, [this, address, generation] { Tick(address, generation); }, true);
}

void Radio::Impl::Tick(uint64_t address, uint64_t generation) {
    std::lock_guard lock(mutex);
    PeripheralState* peripheral = Find(address);
    if (peripheral == nullptr || peripheral->generation != generation) {
        return;
    }
    if (!AnyStarted()) {
        peripheral->ticking = false;
        return;
    }
    RaiseAdvertisement(*peripheral, Delivery::StartedWatchers);
    ScheduleTick(address, generation, peripheral->setup.advertisingInterval);
}

void Radio::Impl::AddTimed(Clock::time_point due, Task task, bool periodic) {
    Timed entry{due, ++nextSequence, std::move(task), periodic};
    auto at =
        std::upper_bound(timed.begin(), timed.end(), entry, [](const Timed& a, const Timed& b) {
            return a.due < b.due || (a.due == b.due && a.sequence < b.sequence);
        });
    timed.insert(at, std::move(entry));
    if (!periodic) {
        ++pendingTimed;
    }
    changed.notify_all();
}

void Radio::Impl::Deliver() {
    std::unique_lock lock(mutex);
    for (;;) {
        const auto now = Clock::now();
        while (!timed.empty() && timed.front().due <= now) {
            if (!timed.front().periodic) {
                --pendingTimed;
            }
            fifo.push_back(std::move(timed.front().task));
            timed.erase(timed.begin());
        }
        if (!paused && !fifo.empty()) {
            Task task = std::move(fifo.front());
            fifo.pop_front();
            running = true;
            lock.unlock();
            task();
            task = nullptr;  // whatever it held goes away outside the lock
            lock.lock();
            running = false;
            changed.notify_all();
            continue;
        }
        if (timed.empty()) {
            changed.wait(lock);
        } else {
            changed.wait_until(lock, timed.front().due);
        }
    }
}

}  // namespace sim
