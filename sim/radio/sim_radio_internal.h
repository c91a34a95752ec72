// The radio's inside, shared by its pieces: its state (Radio::Impl) and the peripherals' state.
// Events, completions and timers run on the radio's delivery queue (ble_delivery.h); the scheduler
// (sim_radio_scheduler.cpp) times the peripherals' own advertising, the object model
// (sim_radio_objects.h/.cpp) runs the watchers, devices and GATT objects, and the script
// (sim_radio_script.cpp) the scripted faults, hooks, holds and latencies.
#pragma once

#include "sim/radio/sim_radio.h"

#include "ble/delivery/ble_delivery.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace sim {

namespace ble = trovalin::ble;
using Clock = std::chrono::steady_clock;
using Task = std::function<void()>;
using ble::HandlerList;

constexpr std::size_t kOperations = static_cast<std::size_t>(Operation::Count);

inline std::size_t Index(Operation op) {
    return static_cast<std::size_t>(op);
}

inline void ThrowIfClosed(bool closed) {
    if (closed) {
        throw ble::PlatformError(ble::kErrorClosed, "the object has been closed");
    }
}

class SimWatcher;
class SimDevice;
class SimService;
class SimCharacteristic;

struct PeripheralState {
    Peripheral setup;
    uint64_t generation = 0;
    bool connected = false;
    bool ticking = false;
    // Subscribed characteristics of the current link, as (service, characteristic) indices.
    std::set<std::pair<std::size_t, std::size_t>> subscribed;
};

class Radio::Impl final : public ble::BluetoothLE {
public:
    // ---- BluetoothLE ----
    void EnterApartment() override {
        Enter(Operation::EnterApartment);
        After(Operation::EnterApartment);
    }
    std::shared_ptr<ble::AdvertisementWatcher> CreateAdvertisementWatcher() override;
    std::shared_ptr<ble::BluetoothLEDevice> FromBluetoothAddress(uint64_t address) override;
    void Interrupt() override {
        std::lock_guard lock(mutex);
        interrupted = true;
        changed.notify_all();
    }
    void Resume() override {
        std::lock_guard lock(mutex);
        interrupted = false;
    }
    ble::AdapterState DefaultAdapter() override {
        std::lock_guard lock(mutex);
        const ble::AdapterAvailability availability = adapter.value_or(
            radioOff ? ble::AdapterAvailability::Off : ble::AdapterAvailability::On);
        if (availability == ble::AdapterAvailability::ServiceUnavailable ||
            availability == ble::AdapterAvailability::NoAdapter) {
            return {availability, {}, 0};
        }
        return {availability, kAdapterName, kAdapterAddress};
    }

    // ---- Used by the objects ----
    // Counts the call and throws when a fault is scripted for it.
    void Enter(Operation op) {
        std::lock_guard lock(mutex);
        ++calls[Index(op)];
        Fault& fault = faults[Index(op)];
        if (fault.times > 0) {
            if (fault.skip > 0) {
                --fault.skip;
            } else {
                --fault.times;
                throw ble::PlatformError(fault.error, "scripted fault");
            }
        }
    }
    // The refusal scripted for the next completion of `op`, taken. Called with `mutex` held.
    std::optional<ble::GattCommunicationStatus> TakeRefusal(Operation op) {
        return std::exchange(refusals[Index(op)], std::nullopt);
    }
    // Runs the hook scripted for the call that has just acted.
    void After(Operation op) {
        Task hook;
        {
            std::lock_guard lock(mutex);
            auto& queue = hooks[Index(op)];
            if (!queue.empty()) {
                hook = std::move(queue.front());
                queue.pop_front();
            }
        }
        if (hook) {
            hook();
        }
    }
    // Runs `complete` on the delivery thread, as the platform completes an asynchronous operation,
    // and blocks until it has. What the completion raises is delivered before the caller wakes.
    template <typename R>
    R Await(Operation op, std::function<R()> complete);

    // Everything below runs with `mutex` held.
    void Queue(Task task) { delivery.Post(std::move(task)); }
    PeripheralState* Find(uint64_t address) {
        auto it = peripherals.find(address);
        return it != peripherals.end() ? &it->second : nullptr;
    }
    bool AnyStarted();
    void RaiseAdvertisement(PeripheralState& peripheral, Delivery delivery);
    void RaiseStopped(const std::shared_ptr<SimWatcher>& watcher, int32_t error);
    void RaiseConnectionStatus(uint64_t address);
    void Connect(PeripheralState& peripheral);
    // Ends a link that no open device object holds any more.
    void RefreshLink(PeripheralState& peripheral);
    void StartAdvertising();
    void ScheduleTick(uint64_t address, uint64_t generation, std::chrono::milliseconds interval);
    void Tick(uint64_t address, uint64_t generation);

    ble::GattDeviceServicesResult CompleteServices(const std::shared_ptr<SimDevice>& device);
    ble::GattCharacteristicsResult CompleteCharacteristics(
        const std::shared_ptr<SimService>& service);
    ble::GattCommunicationStatus CompleteWrite(
        const std::shared_ptr<SimCharacteristic>& characteristic,
        ble::GattClientCharacteristicConfigurationDescriptorValue value);

    struct Fault {
        int times = 0;
        int skip = 0;
        int32_t error = ble::kErrorFail;
    };
    struct Held {
        Operation op;
        Task task;
    };

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::map<uint64_t, PeripheralState> peripherals;
    std::vector<std::weak_ptr<SimWatcher>> watchers;
    std::vector<std::weak_ptr<SimDevice>> devices;
    std::vector<std::weak_ptr<SimCharacteristic>> characteristics;
    std::vector<Held> held;
    std::set<Operation> holding;
    std::array<Fault, kOperations> faults{};
    std::array<std::optional<ble::GattCommunicationStatus>, kOperations> refusals{};
    std::array<int, kOperations> calls{};
    std::array<std::deque<Task>, kOperations> hooks;
    std::array<std::chrono::milliseconds, kOperations> latency{};
    std::optional<ble::BluetoothLEScanningMode> lastScanningMode;
    ble::HandlerCounters counters;
    uint64_t nextGeneration = 0;
    // Between Interrupt and Resume: blocking operations end at once.
    bool interrupted = false;
    // Between RadioOff and RadioOn: no watcher can start and no link can be made.
    bool radioOff = false;
    // What DefaultAdapter answers when scripted.
    std::optional<ble::AdapterAvailability> adapter;
    // The delivery thread: events, completions and timers, one at a time.
    ble::DeliveryQueue delivery;
};

// ---- Radio::Impl ----------------------------------------------------------------------------

template <typename R>
R Radio::Impl::Await(Operation op, std::function<R()> complete) {
    struct State {
        bool done = false;
        R result{};
        std::exception_ptr error;
    };
    auto state = std::make_shared<State>();
    Task task = [this, state, complete = std::move(complete)] {
        R result{};
        std::exception_ptr error;
        try {
            result = complete();
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard lock(mutex);
        state->result = std::move(result);
        state->error = error;
        // Queued behind whatever the completion raised, so that it is delivered first.
        Queue([this, state] {
            std::lock_guard lock(mutex);
            state->done = true;
            changed.notify_all();
        });
    };
    std::unique_lock lock(mutex);
    if (interrupted) {
        throw ble::PlatformError(ble::kErrorAborted, "the wait was interrupted");
    }
    if (holding.contains(op)) {
        held.push_back({op, std::move(task)});
        changed.notify_all();
    } else if (latency[Index(op)].count() > 0) {
        delivery.PostAt(Clock::now() + latency[Index(op)], std::move(task));
    } else {
        Queue(std::move(task));
    }
    changed.wait(lock, [&] { return state->done || interrupted; });
    if (!state->done) {
        // The operation goes on without a caller: its completion is dropped when it comes.
        throw ble::PlatformError(ble::kErrorAborted, "the wait was interrupted");
    }
    if (state->error) {
        // Taken out of the state, so that the exception ends on this thread: the delivery thread
        // may drop the last reference to the state at any time.
        std::exception_ptr error = std::exchange(state->error, nullptr);
        lock.unlock();
        std::rethrow_exception(error);
    }
    return std::move(state->result);
}

}  // namespace sim
