/*
 * Plays a Bluetooth LE radio from a table of peripherals keyed by address. Platform calls that
 * would block go through Await: their completion runs on the delivery thread, reads the table
 * under the lock, brings the link up on success and queues the resulting events ahead of the
 * caller's wake-up. Test calls change the same table and queue events in the same way. One
 * non-recursive mutex guards the table and the state of the handed-out objects, so handlers and
 * scripted hooks are called after it is released. Events capture their object and its handlers
 * when queued, and those that closing a device must silence check for it again on delivery.
 */
#include "sim/radio/radio_core.h"

#include "sim/radio/sim_characteristic.h"
#include "sim/radio/sim_device.h"
#include "sim/radio/sim_event_args.h"
#include "sim/radio/sim_service.h"
#include "sim/radio/sim_watcher.h"

namespace sim {

void ThrowIfClosed(bool closed) {
    if (closed) {
        throw ble::PlatformError(ble::kErrorClosed, "the object has been closed");
    }
}

// ---- BluetoothLE ------------------------------------------------------------------------------

void RadioCore::EnterApartment() {
    // A fault thrown here skips After, so the hook runs only for a call that got through.
    Enter(Operation::EnterApartment);
    After(Operation::EnterApartment);
}

std::shared_ptr<ble::AdvertisementWatcher> RadioCore::CreateAdvertisementWatcher() {
    Enter(Operation::CreateAdvertisementWatcher);
    auto watcher = std::make_shared<SimWatcher>(*this);
    {
        // The lock ends with this block: After runs a scripted hook, and a hook that called back
        // into the radio would deadlock on the held mutex.
        std::lock_guard lock(mutex_);
        watchers_.Add(watcher);
    }
    After(Operation::CreateAdvertisementWatcher);
    return watcher;
}

// Gives null, not an exception, for an unknown address, a scripted refusal or a peripheral set up
// to yield no device. Getting the device makes no link; the first successful service,
// characteristic or descriptor operation does that.
std::shared_ptr<ble::BluetoothLEDevice> RadioCore::FromBluetoothAddress(uint64_t address) {
    Enter(Operation::FromBluetoothAddress);
    auto device = Await<std::shared_ptr<ble::BluetoothLEDevice>>(
        Operation::FromBluetoothAddress,
        [this, address]() -> std::shared_ptr<ble::BluetoothLEDevice> {
            // Taken inside the completion because it runs on the delivery thread, while the caller
            // waits in Await with the mutex released.
            std::lock_guard lock(mutex_);
            PeripheralState* peripheral = Find(address);
            // The refusal is asked for first, so a scripted one is taken even when the address is
            // unknown.
            if (script_.TakeRefusal(Operation::FromBluetoothAddress) || peripheral == nullptr ||
                !peripheral->setup.yieldsDevice) {
                return nullptr;
            }
            auto created = std::make_shared<SimDevice>(
                *this, address, peripheral->setup.deviceName.value_or(peripheral->setup.name));
            devices_.Add(created);
            return created;
        });
    After(Operation::FromBluetoothAddress);
    return device;
}

// Wakes every caller blocked in Await. One whose operation is already done still gets its result;
// the others throw kErrorAborted, as does each new Await until Resume or Reset clears the flag.
void RadioCore::Interrupt() {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
    changed_.notify_all();
}

void RadioCore::Resume() {
    std::lock_guard lock(mutex_);
    interrupted_ = false;
}

ble::AdapterState RadioCore::DefaultAdapter() {
    std::lock_guard lock(mutex_);
    // A scripted availability wins over the radio's own state: after RadioOff with On scripted,
    // the answer is still On.
    const ble::AdapterAvailability availability =
        adapter_.value_or(radioOff_ ? ble::AdapterAvailability::Off : ble::AdapterAvailability::On);
    // Without an adapter or its service there is no name or address to report; an adapter that is
    // merely off keeps both.
    if (availability == ble::AdapterAvailability::ServiceUnavailable ||
        availability == ble::AdapterAvailability::NoAdapter) {
        return {availability, {}, 0};
    }
    return {availability, kAdapterName, kAdapterAddress};
}

// ---- The test's side --------------------------------------------------------------------------

void RadioCore::AddPeripheral(const Peripheral& peripheral) {
    std::lock_guard lock(mutex_);
    PeripheralState state;
    state.setup = peripheral;
    // Adding an address again replaces its state: no link, no subscriptions, and a new generation.
    // A tick still queued for generation 1 then finds 2 and ends, instead of running beside the
    // new peripheral's own ticks.
    state.generation = ++nextGeneration_;
    peripherals_[peripheral.address] = std::move(state);
    // A watcher that is already running must hear the newcomer without being started again.
    if (AnyStarted()) {
        StartAdvertising();
    }
}

// The link vanishes with the entry and no connection event is raised, unlike DropLink. Later
// operations on its devices find no peripheral and report Unreachable.
void RadioCore::RemovePeripheral(uint64_t address) {
    std::lock_guard lock(mutex_);
    peripherals_.erase(address);
}

void RadioCore::Advertise(uint64_t address, Delivery delivery) {
    std::lock_guard lock(mutex_);
    if (PeripheralState* peripheral = Find(address)) {
        RaiseAdvertisement(*peripheral, delivery);
    }
}

void RadioCore::Notify(uint64_t address, std::vector<uint8_t> value,
                       const std::optional<Guid>& characteristic) {
    // Declared before the lock, so it is destroyed after the unlock. If it holds the last
    // reference to an object, that object's destructor runs without the mutex held.
    std::vector<std::shared_ptr<SimCharacteristic>> keep;
    std::lock_guard lock(mutex_);
    PeripheralState* peripheral = Find(address);
    if (peripheral == nullptr) {
        return;
    }
    // A link whose devices have all been closed ends here, so a notification cannot travel over
    // it.
    RefreshLink(*peripheral);
    if (!peripheral->connected) {
        return;
    }
    auto args = std::make_shared<const SimValueArgs>(*this, std::move(value));
    keep = characteristics_.Live();
    for (const auto& object : keep) {
        const auto& service = object->service;
        // The value goes to each live object of a subscribed characteristic whose device is open.
        // Subscriptions are kept by index, so two objects obtained for the same characteristic
        // both raise it.
        if (service->device->address != address || service->device->closed ||
            (characteristic && object->uuid != *characteristic) ||
            !peripheral->subscribed.contains({service->index, object->index})) {
            continue;
        }
        Queue([this, object, args, handlers = object->valueHandlers.Snapshot()] {
            {
                // The device may be closed between queuing and delivery, so this is checked again.
                // The inner block releases the lock before the handlers run, leaving them free to
                // call the radio.
                std::lock_guard lock(mutex_);
                if (object->service->device->closed) {
                    return;  // closed since the notification
                }
            }
            ble::InvokeAll(counters_, handlers, static_cast<ble::GattCharacteristic&>(*object),
                           *args);
        });
    }
}

void RadioCore::DropLink(uint64_t address) {
    std::lock_guard lock(mutex_);
    if (PeripheralState* peripheral = Find(address)) {
        Disconnect(*peripheral);
    }
}

// The radio stays on, so the watchers can be started again at once.
void RadioCore::AbortWatchers() {
    std::vector<std::shared_ptr<SimWatcher>> keep;
    std::lock_guard lock(mutex_);
    StopStartedWatchers(keep);
}

void RadioCore::RadioOff() {
    std::vector<std::shared_ptr<SimWatcher>> keep;
    std::lock_guard lock(mutex_);
    // Set before the links drop and the watchers stop. The connection events are queued first, so
    // handlers hear of lost links before the Stopped events.
    radioOff_ = true;
    for (auto& [address, peripheral] : peripherals_) {
        Disconnect(peripheral);
    }
    StopStartedWatchers(keep);
}

// Only lifts the ban: dropped links, subscriptions and stopped watchers stay as RadioOff left
// them.
void RadioCore::RadioOn() {
    std::lock_guard lock(mutex_);
    radioOff_ = false;
}

bool RadioCore::IsRadioOn() const {
    std::lock_guard lock(mutex_);
    return !radioOff_;
}

// An empty value hands the answer back to the radio's own on or off state.
void RadioCore::SetAdapter(std::optional<ble::AdapterAvailability> availability) {
    std::lock_guard lock(mutex_);
    adapter_ = availability;
}

// The held completions are queued for the delivery thread, not run on the caller's, so their
// events keep the usual order.
void RadioCore::Release(Operation op) {
    for (Task& complete : script_.Release(op)) {
        Queue(std::move(complete));
    }
}

void RadioCore::PauseEvents() {
    delivery_.Pause();
}

void RadioCore::ResumeEvents() {
    delivery_.Resume();
}

bool RadioCore::WaitUntilIdle(std::chrono::milliseconds timeout) {
    return delivery_.WaitUntilIdle(timeout);
}

// Sums the handlers on all live objects: a watcher with one received and one stopped handler plus
// a device with one status handler gives 3.
int RadioCore::LiveRegistrations() {
    // Outlives the lock, so that no object loses its last reference while the mutex is held.
    std::vector<std::shared_ptr<void>> keep;
    std::lock_guard lock(mutex_);
    int count = 0;
    for (const auto& watcher : watchers_.Live()) {
        count += watcher->received.Count() + watcher->stopped.Count();
        keep.push_back(watcher);
    }
    for (const auto& device : devices_.Live()) {
        count += device->statusHandlers.Count();
        keep.push_back(device);
    }
    for (const auto& characteristic : characteristics_.Live()) {
        count += characteristic->valueHandlers.Count();
        keep.push_back(characteristic);
    }
    return count;
}

int RadioCore::HandlerCalls() const {
    return counters_.handlerCalls.load();
}

int RadioCore::EscapedHandlerErrors() const {
    return counters_.escapedHandlerErrors.load();
}

std::optional<ble::BluetoothLEScanningMode> RadioCore::LastScanningMode() const {
    std::lock_guard lock(mutex_);
    return lastScanningMode_;
}

bool RadioCore::AnyWatcherStarted() {
    std::lock_guard lock(mutex_);
    return AnyStarted();
}

// Not a pure read: a link that no open device holds is ended first, so closing the last device
// makes this false.
bool RadioCore::IsConnected(uint64_t address) {
    std::lock_guard lock(mutex_);
    PeripheralState* peripheral = Find(address);
    if (peripheral == nullptr) {
        return false;
    }
    RefreshLink(*peripheral);
    return peripheral->connected;
}

// Works in two steps: first everything held, interrupted or paused is let go and the queue drains,
// then the state is cleared. Clearing first would let late completions and events touch the fresh
// counters. nextGeneration_ is kept, so an old tick cannot match a peripheral added later at the
// same address.
void RadioCore::Reset() {
    {
        std::lock_guard lock(mutex_);
        for (Task& complete : script_.Clear()) {
            Queue(std::move(complete));
        }
        interrupted_ = false;
        radioOff_ = false;
        adapter_.reset();
        // A paused queue would never drain, and the wait below would run to its limit.
        delivery_.Resume();
        changed_.notify_all();
    }
    // Waits without the lock, which the queued tasks need in order to finish.
    WaitUntilIdle(std::chrono::seconds(10));
    std::lock_guard lock(mutex_);
    peripherals_.clear();
    script_.ClearCalls();
    lastScanningMode_.reset();
    counters_.handlerCalls.store(0);
    counters_.escapedHandlerErrors.store(0);
}

// ---- The objects' side ------------------------------------------------------------------------

void RadioCore::ThrowIfOff() const {
    if (radioOff_) {
        throw ble::PlatformError(ble::kErrorFail, "the radio is off");
    }
}

void RadioCore::RaiseStopped(const std::shared_ptr<SimWatcher>& watcher, int32_t error) {
    auto args = std::make_shared<const SimStoppedArgs>(error);
    // The task owns the watcher, so it lives until its handlers have run even if the program drops
    // it.
    Queue([this, watcher, args, handlers = watcher->stopped.Snapshot()] {
        ble::InvokeAll(counters_, handlers, static_cast<ble::AdvertisementWatcher&>(*watcher),
                       *args);
    });
}

// Needs the lock held and, unlike IsConnected, reports the link as recorded without refreshing it.
bool RadioCore::IsLinkUp(uint64_t address) {
    PeripheralState* peripheral = Find(address);
    return peripheral != nullptr && peripheral->connected;
}

void RadioCore::RefreshLink(uint64_t address) {
    if (PeripheralState* peripheral = Find(address)) {
        RefreshLink(*peripheral);
    }
}

ble::GattDeviceServicesResult RadioCore::CompleteServices(
    const std::shared_ptr<SimDevice>& device) {
    std::lock_guard lock(mutex_);
    // The device may have been closed while the operation was pending. Await carries the exception
    // over to the waiting caller.
    ThrowIfClosed(device->closed);
    ble::GattDeviceServicesResult result;
    PeripheralState* peripheral = Find(device->address);
    if (peripheral == nullptr || radioOff_) {
        result.status = ble::GattCommunicationStatus::Unreachable;
        return result;
    }
    // A scripted refusal overrides the peripheral's own status. It is not taken when the
    // peripheral was unreachable above, so it remains for a later call.
    result.status =
        script_.TakeRefusal(Operation::GetGattServices).value_or(peripheral->setup.servicesStatus);
    if (result.status != ble::GattCommunicationStatus::Success) {
        return result;
    }
    // Queues the connection event before Await queues its wake-up, so status handlers have run by
    // the time the caller gets the services.
    Connect(*peripheral);
    for (std::size_t i = 0; i < peripheral->setup.services.size(); ++i) {
        // The index is how later operations find the service's table again.
        result.services.push_back(
            std::make_shared<SimService>(*this, device, i, peripheral->setup.services[i].uuid));
    }
    return result;
}

ble::GattCharacteristicsResult RadioCore::CompleteCharacteristics(
    const std::shared_ptr<SimService>& service) {
    std::lock_guard lock(mutex_);
    ThrowIfClosed(service->device->closed);
    ble::GattCharacteristicsResult result;
    PeripheralState* peripheral = Find(service->device->address);
    // The peripheral may have been replaced by one with fewer services since the object was made:
    // index 1 against a single service is Unreachable, not a read past the end.
    if (peripheral == nullptr || radioOff_ || service->index >= peripheral->setup.services.size()) {
        result.status = ble::GattCommunicationStatus::Unreachable;
        return result;
    }
    const GattServiceTable& table = peripheral->setup.services[service->index];
    result.status =
        script_.TakeRefusal(Operation::GetCharacteristics).value_or(table.characteristicsStatus);
    if (result.status != ble::GattCommunicationStatus::Success) {
        return result;
    }
    Connect(*peripheral);
    for (std::size_t i = 0; i < table.characteristics.size(); ++i) {
        auto characteristic =
            std::make_shared<SimCharacteristic>(*this, service, i, table.characteristics[i].uuid);
        // Notify finds its receivers through this registry. Each call makes new objects, even for
        // characteristics handed out before.
        characteristics_.Add(characteristic);
        result.characteristics.push_back(std::move(characteristic));
    }
    return result;
}

ble::GattCommunicationStatus RadioCore::CompleteWrite(
    const std::shared_ptr<SimCharacteristic>& characteristic,
    ble::GattClientCharacteristicConfigurationDescriptorValue value) {
    std::lock_guard lock(mutex_);
    const auto& service = characteristic->service;
    ThrowIfClosed(service->device->closed);
    PeripheralState* peripheral = Find(service->device->address);
    // Both indices are checked, as the peripheral may have been replaced by a smaller one since
    // discovery.
    if (peripheral == nullptr || radioOff_ || service->index >= peripheral->setup.services.size() ||
        characteristic->index >=
            peripheral->setup.services[service->index].characteristics.size()) {
        return ble::GattCommunicationStatus::Unreachable;
    }
    const auto status = script_.TakeRefusal(Operation::WriteDescriptor)
                            .value_or(peripheral->setup.services[service->index]
                                          .characteristics[characteristic->index]
                                          .descriptorStatus);
    if (status != ble::GattCommunicationStatus::Success) {
        return status;
    }
    // Makes the link again if it was dropped since discovery, so the subscription below belongs to
    // a live link.
    Connect(*peripheral);
    const auto key = std::make_pair(service->index, characteristic->index);
    // Any value other than Notify unsubscribes. Repeating either write changes nothing, since the
    // set holds each index pair once.
    if (value == ble::GattClientCharacteristicConfigurationDescriptorValue::Notify) {
        peripheral->subscribed.insert(key);
    } else {
        peripheral->subscribed.erase(key);
    }
    return status;
}

// ---- Links and events -------------------------------------------------------------------------

RadioCore::PeripheralState* RadioCore::Find(uint64_t address) {
    // The pointer is good only while the lock is held; RemovePeripheral, or Reset, may erase the
    // entry afterwards.
    auto it = peripherals_.find(address);
    return it != peripherals_.end() ? &it->second : nullptr;
}

bool RadioCore::AnyStarted() {
    for (const auto& watcher : watchers_.Live()) {
        if (watcher->status == WatcherStatus::Started) {
            return true;
        }
    }
    return false;
}

void RadioCore::RaiseAdvertisement(PeripheralState& peripheral, Delivery delivery) {
    auto args = std::make_shared<const SimAdvertisementArgs>(*this, peripheral.setup.name,
                                                             peripheral.setup.address);
    for (const auto& watcher : watchers_.Live()) {
        // EvenToStoppedWatchers adds the advertisement that arrives after a stop; a watcher in any
        // other state still gets nothing.
        const bool deliver = watcher->status == WatcherStatus::Started ||
                             (delivery == Delivery::EvenToStoppedWatchers &&
                              watcher->status == WatcherStatus::Stopped);
        if (!deliver) {
            continue;
        }
        Queue([this, watcher, args, handlers = watcher->received.Snapshot()] {
            ble::InvokeAll(counters_, handlers, static_cast<ble::AdvertisementWatcher&>(*watcher),
                           *args);
        });
    }
}

// Reaches every open device object for the address, so two objects for one peripheral each raise
// the event.
void RadioCore::RaiseConnectionStatus(uint64_t address) {
    for (const auto& device : devices_.Live()) {
        if (device->address != address || device->closed) {
            continue;
        }
        Queue([this, device, handlers = device->statusHandlers.Snapshot()] {
            {
                std::lock_guard lock(mutex_);
                if (device->closed) {
                    return;  // closed since the change: a closed object raises no more events
                }
            }
            ble::InvokeAll(counters_, handlers, static_cast<ble::BluetoothLEDevice&>(*device));
        });
    }
}

// Raises an event only on a real change: of three successful operations in a row, just the first
// one does.
void RadioCore::Connect(PeripheralState& peripheral) {
    if (!peripheral.connected) {
        peripheral.connected = true;
        RaiseConnectionStatus(peripheral.setup.address);
    }
}

void RadioCore::Disconnect(PeripheralState& peripheral) {
    if (peripheral.connected) {
        peripheral.connected = false;
        // Subscriptions end with the link, so after reconnecting the descriptor must be written
        // again before Notify delivers.
        peripheral.subscribed.clear();
        RaiseConnectionStatus(peripheral.setup.address);
    }
}

void RadioCore::RefreshLink(PeripheralState& peripheral) {
    if (!peripheral.connected) {
        return;
    }
    for (const auto& device : devices_.Live()) {
        if (device->address == peripheral.setup.address && !device->closed) {
            return;
        }
    }
    // No event is raised, since no open device is left to hear it.
    peripheral.connected = false;
    peripheral.subscribed.clear();
}

// The caller declares keep before taking the lock, so references are let go after the unlock. The
// status changes at once, while the Stopped event follows on the delivery thread.
void RadioCore::StopStartedWatchers(std::vector<std::shared_ptr<SimWatcher>>& keep) {
    keep = watchers_.Live();
    for (const auto& watcher : keep) {
        if (watcher->status == WatcherStatus::Started) {
            watcher->status = WatcherStatus::Stopped;
            RaiseStopped(watcher, 1);
        }
    }
}

void RadioCore::StartAdvertising() {
    for (auto& [address, peripheral] : peripherals_) {
        // The ticking flag keeps each peripheral to one chain of ticks however many watchers
        // start. An interval of 0 means it is heard only through Advertise.
        if (peripheral.setup.advertisingInterval.count() > 0 && !peripheral.ticking) {
            peripheral.ticking = true;
            ScheduleTick(address, peripheral.generation, peripheral.setup.advertisingInterval);
        }
    }
}

// Carries the address and generation, not a pointer, because the peripheral may be removed or
// replaced before the tick is due.
void RadioCore::ScheduleTick(uint64_t address, uint64_t generation,
                             std::chrono::milliseconds interval) {
    delivery_.PostAt(
        Clock::now() + interval, [this, address, generation] { Tick(address, generation); }, true);
}

void RadioCore::Tick(uint64_t address, uint64_t generation) {
    std::lock_guard lock(mutex_);
    PeripheralState* peripheral = Find(address);
    if (peripheral == nullptr || peripheral->generation != generation) {
        return;
    }
    // With no watcher listening the chain ends, and clearing the flag lets StartAdvertising begin
    // a new one.
    if (!AnyStarted()) {
        peripheral->ticking = false;
        return;
    }
    RaiseAdvertisement(*peripheral, Delivery::StartedWatchers);
    // Each tick books the next, counted from now: at an interval of 100 ms, a tick run at 105
    // books the next for 205, not 200.
    ScheduleTick(address, generation, peripheral->setup.advertisingInterval);
}

}  // namespace sim
