#include "sim/radio/sim_radio_objects.h"

#include "platform/pin_library.h"

namespace sim {

// ---- Radio ------------------------------------------------------------------------------------

Radio& Radio::Get() {
    static Radio* const radio = [] {
        // The radio's delivery thread runs until the process ends, so its code must stay: the
        // library is kept loaded from here on, even when the last module that loaded it (a driver
        // the host unloads) lets it go.
        platform::PinLibraryOf(reinterpret_cast<const void*>(&Radio::Get));
        return new Radio();
    }();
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

void Radio::Notify(uint64_t address, std::vector<uint8_t> value,
                   const std::optional<Guid>& characteristic) {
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
            (characteristic && object->uuid != *characteristic) ||
            !peripheral->subscribed.contains({service->index, object->index})) {
            continue;
        }
        Impl* impl = impl_;
        impl_->Queue([impl, object, args, handlers = object->valueHandlers.Snapshot()] {
            {
                std::lock_guard lock(impl->mutex);
                if (object->service->device->closed) {
                    return;  // closed since the notification
                }
            }
            ble::InvokeAll(impl->counters, handlers, static_cast<ble::GattCharacteristic&>(*object),
                           *args);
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

int Radio::Calls(Operation op) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->calls[Index(op)];
}

int Radio::LiveRegistrations() const {
    std::vector<std::shared_ptr<void>> keep;
    std::lock_guard lock(impl_->mutex);
    int count = 0;
    for (const auto& watcher : Live(impl_->watchers)) {
        count += watcher->received.Count() + watcher->stopped.Count();
        keep.push_back(watcher);
    }
    for (const auto& device : Live(impl_->devices)) {
        count += device->statusHandlers.Count();
        keep.push_back(device);
    }
    for (const auto& characteristic : Live(impl_->characteristics)) {
        count += characteristic->valueHandlers.Count();
        keep.push_back(characteristic);
    }
    return count;
}

int Radio::HandlerCalls() const {
    return impl_->counters.handlerCalls.load();
}

int Radio::EscapedHandlerErrors() const {
    return impl_->counters.escapedHandlerErrors.load();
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
        impl_->delivery.Resume();
        impl_->changed.notify_all();
    }
    WaitUntilIdle();
    std::lock_guard lock(impl_->mutex);
    impl_->peripherals.clear();
    impl_->calls = {};
    impl_->lastScanningMode.reset();
    impl_->counters.handlerCalls.store(0);
    impl_->counters.escapedHandlerErrors.store(0);
}

}  // namespace sim
