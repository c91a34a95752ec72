#include "sim_radio.h"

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

namespace {

constexpr std::size_t kOperations = static_cast<std::size_t>(Operation::Count);

std::size_t Index(Operation op) {
    return static_cast<std::size_t>(op);
}

// Handlers of one event of one object, with their tokens. Guarded by the radio's lock.
template <typename Handler>
struct HandlerList {
    std::vector<std::pair<int64_t, std::shared_ptr<const Handler>>> entries;

    std::vector<std::shared_ptr<const Handler>> Snapshot() const {
        std::vector<std::shared_ptr<const Handler>> handlers;
        handlers.reserve(entries.size());
        for (const auto& entry : entries) {
            handlers.push_back(entry.second);
        }
        return handlers;
    }
    void Remove(int64_t token) {
        std::erase_if(entries, [token](const auto& entry) { return entry.first == token; });
    }
};

void ThrowIfClosed(bool closed) {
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

}  // namespace

class Radio::Impl final : public ble::BluetoothLE {
public:
    Impl() {
        std::thread([this] { Deliver(); }).detach();
    }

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

    template <typename F>
    void Invoke(F&& call) {
        handlerCalls.fetch_add(1);
        try {
            call();
        } catch (...) {
            escapedHandlerErrors.fetch_add(1);
        }
    }

    // Everything below runs with `mutex` held.
    void Queue(Task task) {
        fifo.push_back(std::move(task));
        changed.notify_all();
    }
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
    void AddTimed(Clock::time_point due, Task task, bool periodic);
    bool Idle() const { return fifo.empty() && !running && pendingTimed == 0; }

    ble::GattDeviceServicesResult CompleteServices(const std::shared_ptr<SimDevice>& device);
    ble::GattCharacteristicsResult CompleteCharacteristics(
        const std::shared_ptr<SimService>& service);
    ble::GattCommunicationStatus CompleteWrite(
        const std::shared_ptr<SimCharacteristic>& characteristic,
        ble::GattClientCharacteristicConfigurationDescriptorValue value);

    void Deliver();

    struct Fault {
        int times = 0;
        int skip = 0;
        int32_t error = ble::kErrorFail;
    };
    struct Timed {
        Clock::time_point due;
        uint64_t sequence = 0;
        Task task;
        bool periodic = false;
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
    std::deque<Task> fifo;
    std::vector<Timed> timed;  // ordered by (due, sequence)
    std::vector<Held> held;
    std::set<Operation> holding;
    std::array<Fault, kOperations> faults{};
    std::array<std::optional<ble::GattCommunicationStatus>, kOperations> refusals{};
    std::array<int, kOperations> calls{};
    std::array<std::deque<Task>, kOperations> hooks;
    std::array<std::chrono::milliseconds, kOperations> latency{};
    std::optional<ble::BluetoothLEScanningMode> lastScanningMode;
    std::atomic<int> handlerCalls{0};
    std::atomic<int> escapedHandlerErrors{0};
    uint64_t nextSequence = 0;
    uint64_t nextGeneration = 0;
    int64_t nextToken = 0;
    int pendingTimed = 0;
    bool running = false;
    bool paused = false;
    // Between Interrupt and Resume: blocking operations end at once.
    bool interrupted = false;
    // Between RadioOff and RadioOn: no watcher can start and no link can be made.
    bool radioOff = false;
    // What DefaultAdapter answers when scripted.
    std::optional<ble::AdapterAvailability> adapter;
};

namespace {

using Impl = Radio::Impl;

class SimAdvertisementArgs final : public ble::AdvertisementReceivedEventArgs {
public:
    SimAdvertisementArgs(Impl& radio, std::u16string name, uint64_t address)
        : radio_(radio), name_(std::move(name)), address_(address) {}
    std::u16string LocalName() const override {
        radio_.Enter(Operation::LocalName);
        radio_.After(Operation::LocalName);
        return name_;
    }
    uint64_t BluetoothAddress() const override {
        radio_.Enter(Operation::BluetoothAddress);
        radio_.After(Operation::BluetoothAddress);
        return address_;
    }

private:
    Impl& radio_;
    const std::u16string name_;
    const uint64_t address_;
};

class SimStoppedArgs final : public ble::WatcherStoppedEventArgs {
public:
    explicit SimStoppedArgs(int32_t error) : error_(error) {}
    int32_t Error() const override { return error_; }

private:
    const int32_t error_;
};

class SimValueArgs final : public ble::GattValueChangedEventArgs {
public:
    SimValueArgs(Impl& radio, std::vector<uint8_t> value)
        : radio_(radio), value_(std::move(value)) {}
    std::vector<uint8_t> CharacteristicValue() const override {
        radio_.Enter(Operation::CharacteristicValue);
        radio_.After(Operation::CharacteristicValue);
        return value_;
    }

private:
    Impl& radio_;
    const std::vector<uint8_t> value_;
};

enum class WatcherStatus { Created, Started, Stopped };

class SimWatcher final : public ble::AdvertisementWatcher,
                         public std::enable_shared_from_this<SimWatcher> {
public:
    explicit SimWatcher(Impl& radio) : radio_(radio) {}

    void SetScanningMode(ble::BluetoothLEScanningMode mode) override {
        radio_.Enter(Operation::SetScanningMode);
        {
            std::lock_guard lock(radio_.mutex);
            radio_.lastScanningMode = mode;
        }
        radio_.After(Operation::SetScanningMode);
    }
    ble::EventToken AddReceived(ble::ReceivedHandler handler) override {
        return Add(Operation::AddReceived, received, std::move(handler));
    }
    void RemoveReceived(ble::EventToken token) override {
        Remove(Operation::RemoveReceived, received, token);
    }
    ble::EventToken AddStopped(ble::StoppedHandler handler) override {
        return Add(Operation::AddStopped, stopped, std::move(handler));
    }
    void RemoveStopped(ble::EventToken token) override {
        Remove(Operation::RemoveStopped, stopped, token);
    }
    void Start() override {
        radio_.Enter(Operation::Start);
        {
            std::lock_guard lock(radio_.mutex);
            if (radio_.radioOff) {
                throw ble::PlatformError(ble::kErrorFail, "the radio is off");
            }
            if (status != WatcherStatus::Started) {
                status = WatcherStatus::Started;
                radio_.StartAdvertising();
            }
        }
        radio_.After(Operation::Start);
    }
    void Stop() override {
        radio_.Enter(Operation::Stop);
        {
            std::lock_guard lock(radio_.mutex);
            if (status == WatcherStatus::Started) {
                status = WatcherStatus::Stopped;
                radio_.RaiseStopped(shared_from_this(), 0);
            }
        }
        radio_.After(Operation::Stop);
    }

    // Guarded by the radio's lock.
    WatcherStatus status = WatcherStatus::Created;
    HandlerList<ble::ReceivedHandler> received;
    HandlerList<ble::StoppedHandler> stopped;

private:
    template <typename Handler>
    ble::EventToken Add(Operation op, HandlerList<Handler>& list, Handler handler) {
        radio_.Enter(op);
        ble::EventToken token;
        {
            std::lock_guard lock(radio_.mutex);
            token.value = ++radio_.nextToken;
            list.entries.emplace_back(token.value,
                                      std::make_shared<const Handler>(std::move(handler)));
        }
        radio_.After(op);
        return token;
    }
    template <typename Handler>
    void Remove(Operation op, HandlerList<Handler>& list, ble::EventToken token) {
        radio_.Enter(op);
        {
            std::lock_guard lock(radio_.mutex);
            list.Remove(token.value);
        }
        radio_.After(op);
    }

    Impl& radio_;
};

class SimDevice final : public ble::BluetoothLEDevice,
                        public std::enable_shared_from_this<SimDevice> {
public:
    SimDevice(Impl& radio, uint64_t address, std::u16string name)
        : address(address), radio_(radio), name_(std::move(name)) {}

    ble::EventToken AddConnectionStatusChanged(
        ble::ConnectionStatusChangedHandler handler) override {
        radio_.Enter(Operation::AddConnectionStatusChanged);
        ble::EventToken token;
        {
            std::lock_guard lock(radio_.mutex);
            ThrowIfClosed(closed);
            token.value = ++radio_.nextToken;
            statusHandlers.entries.emplace_back(
                token.value,
                std::make_shared<const ble::ConnectionStatusChangedHandler>(std::move(handler)));
        }
        radio_.After(Operation::AddConnectionStatusChanged);
        return token;
    }
    void RemoveConnectionStatusChanged(ble::EventToken token) override {
        radio_.Enter(Operation::RemoveConnectionStatusChanged);
        {
            std::lock_guard lock(radio_.mutex);
            statusHandlers.Remove(token.value);
        }
        radio_.After(Operation::RemoveConnectionStatusChanged);
    }
    ble::BluetoothConnectionStatus ConnectionStatus() const override {
        radio_.Enter(Operation::ConnectionStatus);
        bool up = false;
        {
            std::lock_guard lock(radio_.mutex);
            ThrowIfClosed(closed);
            PeripheralState* peripheral = radio_.Find(address);
            up = peripheral != nullptr && peripheral->connected;
        }
        radio_.After(Operation::ConnectionStatus);
        return up ? ble::BluetoothConnectionStatus::Connected
                  : ble::BluetoothConnectionStatus::Disconnected;
    }
    std::u16string Name() const override {
        radio_.Enter(Operation::Name);
        {
            std::lock_guard lock(radio_.mutex);
            ThrowIfClosed(closed);
        }
        radio_.After(Operation::Name);
        return name_;
    }
    ble::GattDeviceServicesResult GetGattServices() override {
        radio_.Enter(Operation::GetGattServices);
        {
            std::lock_guard lock(radio_.mutex);
            ThrowIfClosed(closed);
        }
        auto self = shared_from_this();
        auto result = radio_.Await<ble::GattDeviceServicesResult>(
            Operation::GetGattServices, [self] { return self->radio_.CompleteServices(self); });
        radio_.After(Operation::GetGattServices);
        return result;
    }
    void Close() override {
        radio_.Enter(Operation::Close);
        {
            std::lock_guard lock(radio_.mutex);
            if (!closed) {
                closed = true;
                statusHandlers.entries.clear();
                if (PeripheralState* peripheral = radio_.Find(address)) {
                    radio_.RefreshLink(*peripheral);
                }
            }
        }
        radio_.After(Operation::Close);
    }

    const uint64_t address;
    // Guarded by the radio's lock.
    bool closed = false;
    HandlerList<ble::ConnectionStatusChangedHandler> statusHandlers;

private:
    Impl& radio_;
    const std::u16string name_;
};

class SimService final : public ble::GattDeviceService,
                         public std::enable_shared_from_this<SimService> {
public:
    SimService(Impl& radio, std::shared_ptr<SimDevice> device, std::size_t index, Guid uuid)
        : device(std::move(device)), index(index), uuid(uuid), radio_(radio) {}

    Guid Uuid() const override {
        radio_.Enter(Operation::ServiceUuid);
        radio_.After(Operation::ServiceUuid);
        return uuid;
    }
    ble::GattCharacteristicsResult GetCharacteristics() override {
        radio_.Enter(Operation::GetCharacteristics);
        {
            std::lock_guard lock(radio_.mutex);
            ThrowIfClosed(device->closed);
        }
        auto self = shared_from_this();
        auto result = radio_.Await<ble::GattCharacteristicsResult>(
            Operation::GetCharacteristics,
            [self] { return self->radio_.CompleteCharacteristics(self); });
        radio_.After(Operation::GetCharacteristics);
        return result;
    }

    const std::shared_ptr<SimDevice> device;
    const std::size_t index;
    const Guid uuid;

private:
    Impl& radio_;
};

class SimCharacteristic final : public ble::GattCharacteristic,
                                public std::enable_shared_from_this<SimCharacteristic> {
public:
    SimCharacteristic(Impl& radio, std::shared_ptr<SimService> service, std::size_t index,
                      Guid uuid)
        : service(std::move(service)), index(index), uuid(uuid), radio_(radio) {}

    Guid Uuid() const override {
        radio_.Enter(Operation::CharacteristicUuid);
        radio_.After(Operation::CharacteristicUuid);
        return uuid;
    }
    ble::EventToken AddValueChanged(ble::ValueChangedHandler handler) override {
        radio_.Enter(Operation::AddValueChanged);
        ble::EventToken token;
        {
            std::lock_guard lock(radio_.mutex);
            ThrowIfClosed(service->device->closed);
            token.value = ++radio_.nextToken;
            valueHandlers.entries.emplace_back(
                token.value, std::make_shared<const ble::ValueChangedHandler>(std::move(handler)));
        }
        radio_.After(Operation::AddValueChanged);
        return token;
    }
    void RemoveValueChanged(ble::EventToken token) override {
        radio_.Enter(Operation::RemoveValueChanged);
        {
            std::lock_guard lock(radio_.mutex);
            valueHandlers.Remove(token.value);
        }
        radio_.After(Operation::RemoveValueChanged);
    }
    ble::GattCommunicationStatus WriteClientCharacteristicConfigurationDescriptor(
        ble::GattClientCharacteristicConfigurationDescriptorValue value) override {
        radio_.Enter(Operation::WriteDescriptor);
        {
            std::lock_guard lock(radio_.mutex);
            ThrowIfClosed(service->device->closed);
        }
        auto self = shared_from_this();
        auto status = radio_.Await<ble::GattCommunicationStatus>(
            Operation::WriteDescriptor,
            [self, value] { return self->radio_.CompleteWrite(self, value); });
        radio_.After(Operation::WriteDescriptor);
        return status;
    }

    const std::shared_ptr<SimService> service;
    const std::size_t index;
    const Guid uuid;
    // Guarded by the radio's lock.
    HandlerList<ble::ValueChangedHandler> valueHandlers;

private:
    Impl& radio_;
};

// Live objects of a registry, pruning the dead ones. The caller holds the radio's lock; the
// references it gets back must outlive that lock (see `keep` in the callers), so that no object
// is destroyed under it.
template <typename T>
std::vector<std::shared_ptr<T>> Live(std::vector<std::weak_ptr<T>>& registry) {
    std::vector<std::shared_ptr<T>> live;
    live.reserve(registry.size());
    std::erase_if(registry, [&](const std::weak_ptr<T>& weak) {
        auto object = weak.lock();
        if (!object) {
            return true;
        }
        live.push_back(std::move(object));
        return false;
    });
    return live;
}

}  // namespace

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
        AddTimed(Clock::now() + latency[Index(op)], std::move(task), false);
    } else {
        Queue(std::move(task));
    }
    changed.wait(lock, [&] { return state->done || interrupted; });
    if (!state->done) {
        // The operation goes on without a caller: its completion is dropped when it comes.
        throw ble::PlatformError(ble::kErrorAborted, "the wait was interrupted");
    }
    if (state->error) {
        std::rethrow_exception(state->error);
    }
    return std::move(state->result);
}

std::shared_ptr<ble::AdvertisementWatcher> Radio::Impl::CreateAdvertisementWatcher() {
    Enter(Operation::CreateAdvertisementWatcher);
    auto watcher = std::make_shared<SimWatcher>(*this);
    {
        std::lock_guard lock(mutex);
        watchers.push_back(watcher);
    }
    After(Operation::CreateAdvertisementWatcher);
    return watcher;
}

std::shared_ptr<ble::BluetoothLEDevice> Radio::Impl::FromBluetoothAddress(uint64_t address) {
    Enter(Operation::FromBluetoothAddress);
    auto device = Await<std::shared_ptr<ble::BluetoothLEDevice>>(
        Operation::FromBluetoothAddress,
        [this, address]() -> std::shared_ptr<ble::BluetoothLEDevice> {
            std::lock_guard lock(mutex);
            PeripheralState* peripheral = Find(address);
            if (TakeRefusal(Operation::FromBluetoothAddress) || peripheral == nullptr ||
                !peripheral->setup.yieldsDevice) {
                return nullptr;
            }
            auto created = std::make_shared<SimDevice>(
                *this, address, peripheral->setup.deviceName.value_or(peripheral->setup.name));
            devices.push_back(created);
            return created;
        });
    After(Operation::FromBluetoothAddress);
    return device;
}

bool Radio::Impl::AnyStarted() {
    for (const auto& weak : watchers) {
        if (auto watcher = weak.lock(); watcher && watcher->status == WatcherStatus::Started) {
            return true;
        }
    }
    return false;
}

void Radio::Impl::RaiseAdvertisement(PeripheralState& peripheral, Delivery delivery) {
    auto args = std::make_shared<const SimAdvertisementArgs>(*this, peripheral.setup.name,
                                                             peripheral.setup.address);
    for (const auto& weak : watchers) {
        auto watcher = weak.lock();
        if (!watcher) {
            continue;
        }
        const bool deliver = watcher->status == WatcherStatus::Started ||
                             (delivery == Delivery::EvenToStoppedWatchers &&
                              watcher->status == WatcherStatus::Stopped);
        if (!deliver) {
            continue;
        }
        Queue([this, watcher, args, handlers = watcher->received.Snapshot()] {
            for (const auto& handler : handlers) {
                Invoke([&] { (*handler)(*watcher, *args); });
            }
        });
    }
}

void Radio::Impl::RaiseStopped(const std::shared_ptr<SimWatcher>& watcher, int32_t error) {
    auto args = std::make_shared<const SimStoppedArgs>(error);
    Queue([this, watcher, args, handlers = watcher->stopped.Snapshot()] {
        for (const auto& handler : handlers) {
            Invoke([&] { (*handler)(*watcher, *args); });
        }
    });
}

void Radio::Impl::RaiseConnectionStatus(uint64_t address) {
    for (const auto& weak : devices) {
        auto device = weak.lock();
        if (!device || device->address != address || device->closed) {
            continue;
        }
        Queue([this, device, handlers = device->statusHandlers.Snapshot()] {
            for (const auto& handler : handlers) {
                Invoke([&] { (*handler)(*device); });
            }
        });
    }
}

void Radio::Impl::Connect(PeripheralState& peripheral) {
    if (!peripheral.connected) {
        peripheral.connected = true;
        RaiseConnectionStatus(peripheral.setup.address);
    }
}

void Radio::Impl::RefreshLink(PeripheralState& peripheral) {
    if (!peripheral.connected) {
        return;
    }
    for (const auto& weak : devices) {
        auto device = weak.lock();
        if (device && device->address == peripheral.setup.address && !device->closed) {
            return;
        }
    }
    peripheral.connected = false;
    peripheral.subscribed.clear();
}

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

ble::GattDeviceServicesResult Radio::Impl::CompleteServices(
    const std::shared_ptr<SimDevice>& device) {
    std::lock_guard lock(mutex);
    ThrowIfClosed(device->closed);
    ble::GattDeviceServicesResult result;
    PeripheralState* peripheral = Find(device->address);
    if (peripheral == nullptr || radioOff) {
        result.status = ble::GattCommunicationStatus::Unreachable;
        return result;
    }
    result.status =
        TakeRefusal(Operation::GetGattServices).value_or(peripheral->setup.servicesStatus);
    if (result.status != ble::GattCommunicationStatus::Success) {
        return result;
    }
    Connect(*peripheral);
    for (std::size_t i = 0; i < peripheral->setup.services.size(); ++i) {
        result.services.push_back(
            std::make_shared<SimService>(*this, device, i, peripheral->setup.services[i].uuid));
    }
    return result;
}

ble::GattCharacteristicsResult Radio::Impl::CompleteCharacteristics(
    const std::shared_ptr<SimService>& service) {
    std::lock_guard lock(mutex);
    ThrowIfClosed(service->device->closed);
    ble::GattCharacteristicsResult result;
    PeripheralState* peripheral = Find(service->device->address);
    if (peripheral == nullptr || radioOff || service->index >= peripheral->setup.services.size()) {
        result.status = ble::GattCommunicationStatus::Unreachable;
        return result;
    }
    const GattServiceTable& table = peripheral->setup.services[service->index];
    result.status =
        TakeRefusal(Operation::GetCharacteristics).value_or(table.characteristicsStatus);
    if (result.status != ble::GattCommunicationStatus::Success) {
        return result;
    }
    Connect(*peripheral);
    for (std::size_t i = 0; i < table.characteristics.size(); ++i) {
        auto characteristic =
            std::make_shared<SimCharacteristic>(*this, service, i, table.characteristics[i].uuid);
        characteristics.push_back(characteristic);
        result.characteristics.push_back(std::move(characteristic));
    }
    return result;
}

ble::GattCommunicationStatus Radio::Impl::CompleteWrite(
    const std::shared_ptr<SimCharacteristic>& characteristic,
    ble::GattClientCharacteristicConfigurationDescriptorValue value) {
    std::lock_guard lock(mutex);
    const auto& service = characteristic->service;
    ThrowIfClosed(service->device->closed);
    PeripheralState* peripheral = Find(service->device->address);
    if (peripheral == nullptr || radioOff || service->index >= peripheral->setup.services.size() ||
        characteristic->index >=
            peripheral->setup.services[service->index].characteristics.size()) {
        return ble::GattCommunicationStatus::Unreachable;
    }
    const auto status = TakeRefusal(Operation::WriteDescriptor)
                            .value_or(peripheral->setup.services[service->index]
                                          .characteristics[characteristic->index]
                                          .descriptorStatus);
    if (status != ble::GattCommunicationStatus::Success) {
        return status;
    }
    Connect(*peripheral);
    const auto key = std::make_pair(service->index, characteristic->index);
    if (value == ble::GattClientCharacteristicConfigurationDescriptorValue::Notify) {
        peripheral->subscribed.insert(key);
    } else {
        peripheral->subscribed.erase(key);
    }
    return status;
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

// ---- Radio ------------------------------------------------------------------------------------

Peripheral PistolPeripheral(uint64_t address) {
    Peripheral pistol;
    pistol.name = trovalin::accessory::kName;
    pistol.address = address;
    pistol.services = {{kPistolServiceUuid,
                        GattCommunicationStatus::Success,
                        {{kPistolCharacteristicUuid, GattCommunicationStatus::Success}}}};
    return pistol;
}

Radio& Radio::Get() {
    static Radio* const radio = new Radio();
    return *radio;
}

Radio::Radio() : impl_(new Impl()) {}

trovalin::ble::BluetoothLE& Radio::Central() {
    return *impl_;
}

void Radio::AddPeripheral(const Peripheral& peripheral) {
    std::lock_guard lock(impl_->mutex);
    PeripheralState state;
    state.setup = peripheral;
    state.generation = ++impl_->nextGeneration;
    impl_->peripherals[peripheral.address] = std::move(state);
    if (impl_->AnyStarted()) {
        impl_->StartAdvertising();
    }
}

void Radio::RemovePeripheral(uint64_t address) {
    std::lock_guard lock(impl_->mutex);
    impl_->peripherals.erase(address);
}

void Radio::Advertise(uint64_t address, Delivery delivery) {
    std::lock_guard lock(impl_->mutex);
    if (PeripheralState* peripheral = impl_->Find(address)) {
        impl_->RaiseAdvertisement(*peripheral, delivery);
    }
}

void Radio::Notify(uint64_t address, std::vector<uint8_t> value, const Guid& characteristic) {
    std::vector<std::shared_ptr<SimCharacteristic>> keep;
    std::lock_guard lock(impl_->mutex);
    PeripheralState* peripheral = impl_->Find(address);
    if (peripheral == nullptr) {
        return;
    }
    impl_->RefreshLink(*peripheral);
    if (!peripheral->connected) {
        return;
    }
    auto args = std::make_shared<const SimValueArgs>(*impl_, std::move(value));
    keep = Live(impl_->characteristics);
    for (const auto& object : keep) {
        const auto& service = object->service;
        if (service->device->address != address || service->device->closed ||
            object->uuid != characteristic ||
            !peripheral->subscribed.contains({service->index, object->index})) {
            continue;
        }
        Impl* impl = impl_;
        impl_->Queue([impl, object, args, handlers = object->valueHandlers.Snapshot()] {
            for (const auto& handler : handlers) {
                impl->Invoke([&] { (*handler)(*object, *args); });
            }
        });
    }
}

void Radio::DropLink(uint64_t address) {
    std::lock_guard lock(impl_->mutex);
    PeripheralState* peripheral = impl_->Find(address);
    if (peripheral == nullptr || !peripheral->connected) {
        return;
    }
    peripheral->connected = false;
    peripheral->subscribed.clear();
    impl_->RaiseConnectionStatus(address);
}

void Radio::AbortWatchers() {
    std::vector<std::shared_ptr<SimWatcher>> keep;
    std::lock_guard lock(impl_->mutex);
    keep = Live(impl_->watchers);
    for (const auto& watcher : keep) {
        if (watcher->status == WatcherStatus::Started) {
            watcher->status = WatcherStatus::Stopped;
            impl_->RaiseStopped(watcher, 1);
        }
    }
}

void Radio::RadioOff() {
    std::vector<std::shared_ptr<SimWatcher>> keep;
    std::lock_guard lock(impl_->mutex);
    impl_->radioOff = true;
    for (auto& [address, peripheral] : impl_->peripherals) {
        if (peripheral.connected) {
            peripheral.connected = false;
            peripheral.subscribed.clear();
            impl_->RaiseConnectionStatus(address);
        }
    }
    keep = Live(impl_->watchers);
    for (const auto& watcher : keep) {
        if (watcher->status == WatcherStatus::Started) {
            watcher->status = WatcherStatus::Stopped;
            impl_->RaiseStopped(watcher, 1);
        }
    }
}

void Radio::RadioOn() {
    std::lock_guard lock(impl_->mutex);
    impl_->radioOff = false;
}

void Radio::SetAdapter(std::optional<ble::AdapterAvailability> availability) {
    std::lock_guard lock(impl_->mutex);
    impl_->adapter = availability;
}

bool Radio::IsRadioOn() const {
    std::lock_guard lock(impl_->mutex);
    return !impl_->radioOff;
}

void Radio::FailNext(Operation op, int times, int skip, int32_t error) {
    std::lock_guard lock(impl_->mutex);
    impl_->faults[Index(op)] = {times, skip, error};
}

void Radio::RefuseNext(Operation op, GattCommunicationStatus status) {
    std::lock_guard lock(impl_->mutex);
    impl_->refusals[Index(op)] = status;
}

void Radio::During(Operation op, std::function<void()> hook) {
    std::lock_guard lock(impl_->mutex);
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
    return impl_->changed.wait_for(lock, timeout, [&] {
        return std::any_of(impl_->held.begin(), impl_->held.end(),
                           [&](const Impl::Held& entry) { return entry.op == op; });
    });
}

void Radio::PauseEvents() {
    std::lock_guard lock(impl_->mutex);
    impl_->paused = true;
}

void Radio::ResumeEvents() {
    std::lock_guard lock(impl_->mutex);
    impl_->paused = false;
    impl_->changed.notify_all();
}

bool Radio::WaitUntilIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->Idle(); });
}

int Radio::Calls(Operation op) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->calls[Index(op)];
}

int Radio::LiveRegistrations() const {
    std::vector<std::shared_ptr<void>> keep;
    std::lock_guard lock(impl_->mutex);
    int count = 0;
    for (const auto& watcher : Live(impl_->watchers)) {
        count +=
            static_cast<int>(watcher->received.entries.size() + watcher->stopped.entries.size());
        keep.push_back(watcher);
    }
    for (const auto& device : Live(impl_->devices)) {
        count += static_cast<int>(device->statusHandlers.entries.size());
        keep.push_back(device);
    }
    for (const auto& characteristic : Live(impl_->characteristics)) {
        count += static_cast<int>(characteristic->valueHandlers.entries.size());
        keep.push_back(characteristic);
    }
    return count;
}

int Radio::HandlerCalls() const {
    return impl_->handlerCalls.load();
}

int Radio::EscapedHandlerErrors() const {
    return impl_->escapedHandlerErrors.load();
}

std::optional<trovalin::ble::BluetoothLEScanningMode> Radio::LastScanningMode() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->lastScanningMode;
}

bool Radio::AnyWatcherStarted() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->AnyStarted();
}

bool Radio::IsConnected(uint64_t address) const {
    std::lock_guard lock(impl_->mutex);
    PeripheralState* peripheral = impl_->Find(address);
    if (peripheral == nullptr) {
        return false;
    }
    impl_->RefreshLink(*peripheral);
    return peripheral->connected;
}

void Radio::Reset() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->holding.clear();
        for (auto& entry : impl_->held) {
            impl_->Queue(std::move(entry.task));
        }
        impl_->held.clear();
        impl_->interrupted = false;
        impl_->radioOff = false;
        impl_->adapter.reset();
        impl_->faults = {};
        impl_->refusals = {};
        impl_->hooks = {};
        impl_->latency = {};
        impl_->paused = false;
        impl_->changed.notify_all();
    }
    WaitUntilIdle();
    std::lock_guard lock(impl_->mutex);
    impl_->peripherals.clear();
    impl_->calls = {};
    impl_->lastScanningMode.reset();
    impl_->handlerCalls.store(0);
    impl_->escapedHandlerErrors.store(0);
}

}  // namespace sim
