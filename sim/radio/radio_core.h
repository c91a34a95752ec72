// The radio's core: the Bluetooth LE interface it offers, the peripherals in the air and their
// links, and the events and completions it raises on its delivery thread, one at a time. The
// objects it hands out (sim_watcher.h, sim_device.h, sim_service.h, sim_characteristic.h) call
// back into it under its lock; what a test scripts on the operations lives in radio_script.h.
#pragma once

#include "sim/radio/radio_script.h"
#include "sim/radio/sim_radio.h"
#include "sim/radio/weak_registry.h"

#include "ble/delivery/ble_delivery.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace sim {

namespace ble = trovalin::ble;

class SimWatcher;
class SimDevice;
class SimService;
class SimCharacteristic;

// Throws what the platform throws on an object that has been closed.
void ThrowIfClosed(bool closed);

class RadioCore final : public ble::BluetoothLE {
public:
    // ---- BluetoothLE ----
    void EnterApartment() override;
    std::shared_ptr<ble::AdvertisementWatcher> CreateAdvertisementWatcher() override;
    std::shared_ptr<ble::BluetoothLEDevice> FromBluetoothAddress(uint64_t address) override;
    void Interrupt() override;
    void Resume() override;
    ble::AdapterState DefaultAdapter() override;

    // ---- The test's side (see Radio) ----
    void AddPeripheral(const Peripheral& peripheral);
    void RemovePeripheral(uint64_t address);
    void Advertise(uint64_t address, Delivery delivery);
    void Notify(uint64_t address, std::vector<uint8_t> value,
                const std::optional<Guid>& characteristic);
    void DropLink(uint64_t address);
    void AbortWatchers();
    void RadioOff();
    void RadioOn();
    bool IsRadioOn() const;
    void SetAdapter(std::optional<ble::AdapterAvailability> availability);
    RadioScript& Script() { return script_; }
    void Release(Operation op);
    void PauseEvents();
    void ResumeEvents();
    bool WaitUntilIdle(std::chrono::milliseconds timeout);
    int LiveRegistrations();
    int HandlerCalls() const;
    int EscapedHandlerErrors() const;
    std::optional<ble::BluetoothLEScanningMode> LastScanningMode() const;
    bool AnyWatcherStarted();
    bool IsConnected(uint64_t address);
    void Reset();

    // ---- The objects' side ----
    // A call of `op` begins: counted, and thrown at when a fault is scripted for it.
    void Enter(Operation op) { script_.Enter(op); }
    // A call of `op` has acted: its scripted hook runs.
    void After(Operation op) { script_.After(op); }
    // The lock that guards the radio and the state of every object it handed out.
    std::mutex& Mutex() const { return mutex_; }
    // Runs `complete` on the delivery thread, as the platform completes an asynchronous operation,
    // and blocks until it has. What the completion raises is delivered before the caller wakes.
    template <typename R>
    R Await(Operation op, std::function<R()> complete);
    // Called with the lock held.
    void SetLastScanningMode(ble::BluetoothLEScanningMode mode) { lastScanningMode_ = mode; }
    // Throws what a watcher's Start throws while the radio is off.
    void ThrowIfOff() const;
    // Periodic advertising: a peripheral with an interval ticks while some watcher is started.
    void StartAdvertising();
    void RaiseStopped(const std::shared_ptr<SimWatcher>& watcher, int32_t error);
    bool IsLinkUp(uint64_t address);
    // Ends the peripheral's link when no open device object holds it any more.
    void RefreshLink(uint64_t address);
    // Completions, on the delivery thread.
    ble::GattDeviceServicesResult CompleteServices(const std::shared_ptr<SimDevice>& device);
    ble::GattCharacteristicsResult CompleteCharacteristics(
        const std::shared_ptr<SimService>& service);
    ble::GattCommunicationStatus CompleteWrite(
        const std::shared_ptr<SimCharacteristic>& characteristic,
        ble::GattClientCharacteristicConfigurationDescriptorValue value);

private:
    using Clock = std::chrono::steady_clock;
    using Task = std::function<void()>;

    struct PeripheralState {
        Peripheral setup;
        uint64_t generation = 0;
        bool connected = false;
        bool ticking = false;
        // Subscribed characteristics of the current link, as (service, characteristic) indices.
        std::set<std::pair<std::size_t, std::size_t>> subscribed;
    };

    // Everything below runs with the lock held.
    void Queue(Task task) { delivery_.Post(std::move(task)); }
    PeripheralState* Find(uint64_t address);
    bool AnyStarted();
    void RaiseAdvertisement(PeripheralState& peripheral, Delivery delivery);
    void RaiseConnectionStatus(uint64_t address);
    void Connect(PeripheralState& peripheral);
    void Disconnect(PeripheralState& peripheral);
    void RefreshLink(PeripheralState& peripheral);
    void StopStartedWatchers(std::vector<std::shared_ptr<SimWatcher>>& keep);
    void ScheduleTick(uint64_t address, uint64_t generation, std::chrono::milliseconds interval);
    void Tick(uint64_t address, uint64_t generation);

    RadioScript script_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<uint64_t, PeripheralState> peripherals_;
    uint64_t nextGeneration_ = 0;
    WeakRegistry<SimWatcher> watchers_;
    WeakRegistry<SimDevice> devices_;
    WeakRegistry<SimCharacteristic> characteristics_;
    std::optional<ble::BluetoothLEScanningMode> lastScanningMode_;
    ble::HandlerCounters counters_;
    // Between Interrupt and Resume: blocking operations end at once.
    bool interrupted_ = false;
    // Between RadioOff and RadioOn: no watcher can start and no link can be made.
    bool radioOff_ = false;
    // What DefaultAdapter answers when scripted.
    std::optional<ble::AdapterAvailability> adapter_;
    // The delivery thread: events, completions and timers, one at a time.
    ble::DeliveryQueue delivery_;
};

template <typename R>
R RadioCore::Await(Operation op, std::function<R()> complete) {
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
        std::lock_guard lock(mutex_);
        state->result = std::move(result);
        state->error = error;
        // Queued behind whatever the completion raised, so that it is delivered first.
        Queue([this, state] {
            std::lock_guard lock(mutex_);
            state->done = true;
            changed_.notify_all();
        });
    };
    std::unique_lock lock(mutex_);
    if (interrupted_) {
        throw ble::PlatformError(ble::kErrorAborted, "the wait was interrupted");
    }
    if (!script_.HoldIfHeld(op, task)) {
        if (const auto latency = script_.Latency(op); latency.count() > 0) {
            delivery_.PostAt(Clock::now() + latency, std::move(task));
        } else {
            Queue(std::move(task));
        }
    }
    changed_.wait(lock, [&] { return state->done || interrupted_; });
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
