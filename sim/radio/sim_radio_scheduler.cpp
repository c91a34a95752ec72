/*
 * Runs a self-renewing chain of advertisement ticks for a peripheral: StartAdvertising posts the
 * first tick, and Tick raises the advertisement and posts the next until no watcher is started.
 */
#include "sim/radio/sim_radio_objects.h"

namespace sim {

void Radio::Impl::StartAdvertising() {
    for (auto& [address, peripheral] : peripherals) {
        // An interval of zero means the peripheral never advertises by itself; ticking prevents a
        // second chain beside a running one.
        if (peripheral.setup.advertisingInterval.count() > 0 && !peripheral.ticking) {
            peripheral.ticking = true;
            ScheduleTick(address, peripheral.generation, peripheral.setup.advertisingInterval);
        }
    }
}

void Radio::Impl::ScheduleTick(uint64_t address, uint64_t generation,
                               std::chrono::milliseconds interval) {
    delivery.PostAt(
        Clock::now() + interval, [this, address, generation] { Tick(address, generation); }, true);
}

void Radio::Impl::Tick(uint64_t address, uint64_t generation) {
    std::lock_guard lock(mutex);
    PeripheralState* peripheral = Find(address);
    // A tick from an older generation ends without touching ticking, which now describes the
    // current generation.
    if (peripheral == nullptr || peripheral->generation != generation) {
        return;
    }
    // The chain ends at a tick, not at Stop. With a 100 ms interval, a Stop at 150 and a Start at
    // 170 find ticking still true, and the tick at 200 carries on.
    if (!AnyStarted()) {
        peripheral->ticking = false;
        return;
    }
    RaiseAdvertisement(*peripheral, Delivery::StartedWatchers);
    ScheduleTick(address, generation, peripheral->setup.advertisingInterval);
}

}  // namespace sim
