/*
 * Turns the calls of the Bluetooth LE interface into D-Bus requests to bluetoothd and the answers
 * back into statuses, objects or PlatformError. Core holds the one current BluezBus and replaces
 * it when it has died; watchers, devices and characteristics keep the bus they were set up on. A
 * caller goes from FromBluetoothAddress to GetGattServices, GetCharacteristics and the descriptor
 * write, and each of the last three runs EnsureLink first, so a dropped link is made again on the
 * way. Link state is read from the bus's DeviceRecord for the device path, which several device
 * objects can share. For that reason Close and the destructors give a link up only when no other
 * open object uses it.
 */
#include "ble/backends/bluez/bluez_backend.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include "ble/backends/bluez/bluez_objects.h"
#include "ble/backends/bluez/bluez_text.h"
#include "platform/text.h"

namespace trovalin::ble::bluez {

namespace {

bool NameIn(const std::string& name, std::initializer_list<const char*> names) {
    for (const char* candidate : names) {
        if (name == candidate) {
            return true;
        }
    }
    return false;
}

// Used for Connect and for the notify calls alike, so a refused pairing or a bus policy denial
// gives AccessDenied in both.
bool IsAccessError(const std::string& name) {
    return NameIn(
        name, {"org.bluez.Error.NotAuthorized", "org.bluez.Error.AuthenticationFailed",
               "org.bluez.Error.AuthenticationRejected", "org.bluez.Error.AuthenticationCanceled",
               "org.freedesktop.DBus.Error.AccessDenied"});
}

// What a failed Connect means for the caller: the device out of reach, access refused, or a
// failure of the platform itself (thrown).
GattCommunicationStatus ConnectFailure(const BusError& error) {
    // A time-out does not reach this function: EnsureLink handles it first, because it must also
    // cancel the attempt. The names AlreadyConnected and InProgress are likewise taken out before.
    const std::string& name = error.name();
    // Failed covers the radio's own troubles ("le-connection-abort-by-local" and the like);
    // UnknownObject is a device that bluetoothd dropped in the meantime.
    if (NameIn(name,
               {"org.bluez.Error.Failed", "org.bluez.Error.NotReady",
                "org.bluez.Error.NotAvailable", "org.bluez.Error.DoesNotExist",
                "org.bluez.Error.NotConnected", "org.freedesktop.DBus.Error.UnknownObject"})) {
        return GattCommunicationStatus::Unreachable;
    }
    if (IsAccessError(name)) {
        return GattCommunicationStatus::AccessDenied;
    }
    // A name in neither list is not a statement about the device, so it leaves as an exception and
    // not as a status. For example, org.bluez.Error.InvalidArguments ends here.
    throw PlatformError(kErrorFail, error.what());
}

// The same for StartNotify and StopNotify: here Failed is the device refusing the descriptor
// write, as are NotPermitted and NotSupported.
GattCommunicationStatus NotifyFailure(const BusError& error) {
    const std::string& name = error.name();
    // The time-out is tested on the error itself, before the names. A device that does not answer
    // the descriptor write in time counts as out of reach, not as having refused it.
    if (IsTimeout(error) ||
        NameIn(name, {"org.bluez.Error.NotConnected", "org.bluez.Error.NotReady",
                      "org.freedesktop.DBus.Error.UnknownObject"})) {
        return GattCommunicationStatus::Unreachable;
    }
    if (IsAccessError(name)) {
        return GattCommunicationStatus::AccessDenied;
    }
    if (NameIn(name, {"org.bluez.Error.Failed", "org.bluez.Error.NotPermitted",
                      "org.bluez.Error.NotSupported", "org.bluez.Error.InvalidValueLength",
                      "org.bluez.Error.InvalidOffset"})) {
        return GattCommunicationStatus::ProtocolError;
    }
    throw PlatformError(kErrorFail, error.what());
}

// The first line of a small sysfs file, or empty.
std::string FirstLine(const std::filesystem::path& file) {
    // A file that cannot be opened is no error here: getline then reads nothing and the line stays
    // empty, which matches none of the values that RfkillBlocked compares with.
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// Whether the kernel's radio switch of the adapter (by its name, "hci0") is soft- or hard-blocked.
bool RfkillBlocked(const std::string& directory, const std::string& adapter) {
    std::error_code error;
    // With the error_code overload, a directory that is missing or cannot be opened gives an empty
    // range instead of an exception, so the adapter then counts as not blocked.
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        const std::filesystem::path& path = entry.path();
        if (FirstLine(path / "type") != "bluetooth" || FirstLine(path / "name") != adapter) {
            continue;
        }
        // The first entry that matches both type and name decides; later entries are not looked
        // at. Either switch is enough: soft "0" with hard "1" is blocked.
        return FirstLine(path / "soft") == "1" || FirstLine(path / "hard") == "1";
    }
    return false;
}

// Marked noreturn so that callers need no return statement after it.
[[noreturn]] void ThrowClosed() {
    throw PlatformError(kErrorClosed, "the device has been closed");
}

}  // namespace

// ---- Core ----

std::shared_ptr<BluezBus> BluezBluetoothLE::Core::CurrentBus() {
    // Held while the bus is opened too, so two threads that find no live bus cannot each open one:
    // the second waits and then gets the first one's.
    std::lock_guard lock(mutex_);
    if (shutDown_) {
        throw PlatformError(kErrorClosed, "the Bluetooth backend has been shut down");
    }
    if (current_ && current_->Alive()) {
        return current_;
    }
    if (current_) {
        // A dead bus is kept until Shutdown, which stops it with the rest. The move leaves
        // current_ null, so if Open throws below, the next call starts afresh instead of returning
        // the dead bus.
        retired_.push_back(std::move(current_));
    }
    current_ = BluezBus::Open(options, counters, interruption);
    return current_;
}

void BluezBluetoothLE::Core::Shutdown() noexcept {
    std::vector<std::shared_ptr<BluezBus>> buses;
    {
        std::lock_guard lock(mutex_);
        // Set under the same lock that CurrentBus takes, so no bus can be opened after the list to
        // stop has been gathered.
        shutDown_ = true;
        buses = std::move(retired_);
        if (current_) {
            buses.push_back(std::move(current_));
        }
    }
    // Done without the lock: a thread that is inside CurrentBus or Track while its bus is being
    // stopped can still get mutex_ and finish, instead of blocking the stop.
    for (const std::shared_ptr<BluezBus>& bus : buses) {
        bus->Stop();
    }
}

// Only weak references are kept, so tracking does not prolong an object's life. Dropping the
// expired ones on each call keeps the list from growing with every object ever made.
void BluezBluetoothLE::Core::Track(const std::shared_ptr<ObjectBase>& object) {
    std::lock_guard lock(mutex_);
    std::erase_if(objects_, [](const std::weak_ptr<ObjectBase>& entry) { return entry.expired(); });
    objects_.push_back(object);
}

int BluezBluetoothLE::Core::LiveRegistrations() const {
    // Declared outside the locked block on purpose. If one of these turns out to be the last
    // reference, the object's destructor, which may call the bus, runs after mutex_ has been
    // released.
    std::vector<std::shared_ptr<ObjectBase>> live;
    {
        std::lock_guard lock(mutex_);
        for (const std::weak_ptr<ObjectBase>& entry : objects_) {
            if (std::shared_ptr<ObjectBase> object = entry.lock()) {
                live.push_back(std::move(object));
            }
        }
    }
    int count = 0;
    for (const std::shared_ptr<ObjectBase>& object : live) {
        count += object->Registrations();
    }
    return count;
}

// ---- Watcher ----

BluezWatcher::~BluezWatcher() {
    // Released while started: its share of the discovery ends without anyone to tell.
    if (bus_) {
        std::string adapter;
        if (bus_->Unwatch(this, adapter, false)) {
            bus_->EndDiscovery(adapter, false);
        }
    }
}

void BluezWatcher::SetScanningMode(BluetoothLEScanningMode) {
    // bluetoothd's discovery always scans actively, so names sent in scan responses arrive.
}

EventToken BluezWatcher::AddReceived(ReceivedHandler handler) {
    return received.Add(std::move(handler));
}

void BluezWatcher::RemoveReceived(EventToken token) {
    received.Remove(token);
}

EventToken BluezWatcher::AddStopped(StoppedHandler handler) {
    return stopped.Add(std::move(handler));
}

void BluezWatcher::RemoveStopped(EventToken token) {
    stopped.Remove(token);
}

// Throws when there is no usable bus or powered adapter, or when discovery cannot begin; in each
// case bus_ keeps its earlier value. The watcher must be owned by a shared_ptr, as
// CreateAdvertisementWatcher makes it, because of shared_from_this.
void BluezWatcher::Start() {
    std::lock_guard lock(operationMutex_);
    // bus_ stays set after Stop, so it alone does not tell whether the watcher is started;
    // Watching does. A stopped watcher therefore passes this test and registers again, on
    // whichever bus is current by then.
    if (bus_ && bus_->Watching(this)) {
        return;
    }
    std::shared_ptr<BluezBus> bus = core_->CurrentBus();
    const ManagedObjects objects = bus->GetManagedObjects();
    const std::string adapter = PoweredAdapter(objects);
    if (adapter.empty()) {
        throw PlatformError(kErrorFail, "no powered Bluetooth adapter");
    }
    // Registered before discovery starts, so that no device found by it is missed.
    std::shared_ptr<BluezWatcher> self = shared_from_this();
    bus->Watch(self, adapter);
    try {
        bus->BeginDiscovery(adapter);
    } catch (...) {
        // Takes back the registration made above, so a failed Start leaves no watcher behind that
        // is registered without a discovery.
        std::string ignored;
        bus->Unwatch(this, ignored, false);
        throw;
    }
    bus_ = bus;
    // A connected device no longer advertises, so nothing would ever report it: it is reported
    // now. Other devices bluetoothd knows already are reported when it hears them again.
    bus->ReportKnown(self, objects);
}

void BluezWatcher::Stop() {
    std::lock_guard lock(operationMutex_);
    if (!bus_) {
        return;
    }
    std::string adapter;
    // EndDiscovery is tied to Unwatch's answer, and it needs the adapter name that Unwatch fills
    // in, so the order cannot be swapped. True is passed here only; the destructor and a failed
    // Start pass false.
    if (bus_->Unwatch(this, adapter, true)) {
        bus_->EndDiscovery(adapter, true);
    }
}

int BluezWatcher::Registrations() const {
    return received.Count() + stopped.Count();
}

// ---- Device ----

BluezDevice::~BluezDevice() {
    // The object is taken off the bus's list first, and the answer tells whether another one
    // remains. With two objects for one address, releasing the first leaves the link up and
    // releasing the second sends Disconnect.
    const bool last = bus_->RemoveDevice(this);
    if (last && !closed_.load()) {
        // The last open object released without Close: the link is given up all the same.
        const std::optional<DeviceRecord> record = bus_->Device(path_);
        if (record && record->connected) {
            bus_->Send(path_, kDeviceInterface, "Disconnect");
        }
    }
}

void BluezDevice::ThrowIfClosed() const {
    if (closed_.load()) {
        ThrowClosed();
    }
}

void BluezDevice::SetName(std::optional<std::string> name) {
    std::lock_guard lock(nameMutex_);
    name_ = std::move(name);
}

EventToken BluezDevice::AddConnectionStatusChanged(ConnectionStatusChangedHandler handler) {
    ThrowIfClosed();
    return statusHandlers.Add(std::move(handler));
}

// Does not check for a closed device, unlike adding a handler, so a token can still be handed back
// after Close.
void BluezDevice::RemoveConnectionStatusChanged(EventToken token) {
    statusHandlers.Remove(token);
}

BluetoothConnectionStatus BluezDevice::ConnectionStatus() const {
    ThrowIfClosed();
    return connected.load() ? BluetoothConnectionStatus::Connected
                            : BluetoothConnectionStatus::Disconnected;
}

std::u16string BluezDevice::Name() const {
    ThrowIfClosed();
    std::lock_guard lock(nameMutex_);
    // A device without a name gives an empty string.
    return platform::Utf8ToUtf16(name_.value_or(std::string()));
}

int BluezDevice::Registrations() const {
    return statusHandlers.Count();
}

void BluezDevice::CancelConnection() noexcept {
    // Disconnect also cancels a connection that is still being made.
    bus_->GiveUp(path_, kDeviceInterface, "Disconnect", bus_->timeouts().call);
}

// Makes sure that the device is connected and its services are resolved, connecting if needed. It
// returns Success only when the bus's record shows both at the end. An interrupted wait throws; a
// device that bluetoothd does not know is Unreachable at once.
GattCommunicationStatus BluezDevice::EnsureLink() {
    const Timeouts& timeouts = bus_->timeouts();
    std::optional<DeviceRecord> record = bus_->Device(path_);
    if (!record) {
        return GattCommunicationStatus::Unreachable;
    }
    if (record->connected && record->servicesResolved) {
        return GattCommunicationStatus::Success;
    }
    // Read before Connect, so a link that comes up and drops again at any later moment is noticed.
    // If the count is 3 here and the link is lost once, it becomes 4 and the wait below ends
    // early, not after the full time-out.
    const uint64_t losses = record->losses;
    // A link that is up but not yet resolved skips Connect and goes straight to the wait for its
    // services.
    if (!record->connected) {
        try {
            bus_->Call(path_, kDeviceInterface, "Connect", timeouts.connect);
        } catch (const PlatformError& error) {
            if (error.code() == kErrorAborted) {
                CancelConnection();  // sent only: the connection is not left being made
            }
            throw;
        } catch (const BusError& error) {
            // The call's time-out ends only our waiting. The attempt could still succeed later and
            // leave a link that nobody asked for, so it is cancelled.
            if (IsTimeout(error)) {
                CancelConnection();
                return GattCommunicationStatus::Unreachable;
            }
            // Connected meanwhile, or a connection already being made (by this or another
            // client): its outcome is awaited as our own.
            if (!NameIn(error.name(),
                        {"org.bluez.Error.AlreadyConnected", "org.bluez.Error.InProgress"})) {
                return ConnectFailure(error);
            }
        }
    }
    // The GATT objects bluetoothd exports stay from earlier connections: only ServicesResolved
    // tells that they are this connection's.
    bool settled = false;
    try {
        // Ends in one of four ways: services resolved, device removed, link lost, or time used up.
        // Only the last one leaves settled false, so the first three must be told apart by reading
        // the record again.
        settled = bus_->WaitForDevice(
            path_,
            [&](const DeviceRecord* now) {
                return now == nullptr || now->servicesResolved || now->losses != losses;
            },
            timeouts.servicesResolved);
    } catch (const PlatformError&) {
        CancelConnection();  // interrupted: the half-made connection is not left behind
        throw;
    }
    record = bus_->Device(path_);
    if (record && record->connected && record->servicesResolved) {
        return GattCommunicationStatus::Success;
    }
    // Nothing is cancelled when the wait did end: the link has been lost or the device is gone.
    // After a time-out the link may be up without resolved services, so it is given up.
    if (!settled) {
        CancelConnection();
    }
    return GattCommunicationStatus::Unreachable;
}

GattDeviceServicesResult BluezDevice::GetGattServices() {
    ThrowIfClosed();
    GattDeviceServicesResult result;
    result.status = EnsureLink();
    if (result.status == GattCommunicationStatus::Success) {
        // bluetoothd can announce the services resolved a moment before it exports them.
        constexpr int kListings = 5;
        // Lists at most five times with four pauses of 200 ms between, so about 800 ms plus the
        // calls themselves. If the fifth listing is still empty, the result is Success with no
        // services.
        for (int listing = 1;; ++listing) {
            const ManagedObjects objects = bus_->GetManagedObjects();
            for (const auto& [path, interfaces] : objects) {
                const Properties* service = InterfaceOf(interfaces, kServiceInterface);
                // A service whose Device property is missing compares unequal as well and is
                // skipped. One whose UUID cannot be parsed is left out below, without failing the
                // whole listing.
                if (service == nullptr ||
                    PropertyOf<ObjectPath>(*service, "Device") != ObjectPath{path_}) {
                    continue;
                }
                const auto uuid = PropertyOf<std::string>(*service, "UUID");
                const std::optional<Guid> guid = uuid ? ParseUuid(*uuid) : std::nullopt;
                if (guid) {
                    // The service is handed a shared reference to this device, so the caller may
                    // drop its own device pointer and go on with the service.
                    result.services.push_back(
                        std::make_shared<BluezService>(shared_from_this(), path, *guid));
                }
            }
            if (!result.services.empty() || listing == kListings) {
                break;
            }
            bus_->Pause(std::chrono::milliseconds(200));
        }
    }
    bus_->Fence(bus_->timeouts().call);
    return result;
}

// Runs its teardown once: it waits for a running handler, marks the object closed, drops the
// handlers and then, if no other open object shares the device, ends the notification sessions and
// the link, in that order.
void BluezDevice::Close() {
    {
        // A handler of this object that is running returns first; one that closes its own sender
        // does not wait for itself.
        std::unique_lock delivering(deliveryMutex_, std::defer_lock);
        // The lock is tried first so that the wait is reported to the interruption object only
        // when there really is one. On the delivery thread the lock is not touched: a handler that
        // closes its own device would otherwise wait for itself.
        if (!bus_->OnDeliveryThread() && !delivering.try_lock()) {
            core_->interruption->Blocked("handler");
            delivering.lock();
            core_->interruption->Unblocked("handler");
        }
        // Set while the delivery lock is held, if it was taken, so no handler is halfway through
        // at that moment. A second Close finds true and returns, and the destructor sends no
        // further Disconnect.
        if (closed_.exchange(true)) {
            return;
        }
    }
    statusHandlers.Clear();
    // Sessions and link belong to the path, not to this object, so another open object keeps both.
    // If bluetoothd has dropped the device there is nothing left to end.
    if (bus_->OtherOpenDevice(this) || !bus_->Device(path_)) {
        return;
    }
    // Our notification sessions outlive links in bluetoothd (it subscribes them again on every
    // connection, whoever makes it); they end here.
    for (const std::string& characteristic : bus_->SessionsUnder(path_)) {
        // The bus's own notes are cleared before the request is sent, so they no longer show a
        // subscription whatever becomes of StopNotify.
        bus_->SetSubscribed(characteristic, false);
        bus_->SetSession(characteristic, false);
        bus_->GiveUp(characteristic, kCharacteristicInterface, "StopNotify",
                     bus_->timeouts().notify);
    }
    CancelConnection();
}

// ---- Service ----

Guid BluezService::Uuid() const {
    device_->ThrowIfClosed();
    return uuid_;
}

GattCharacteristicsResult BluezService::GetCharacteristics() {
    device_->ThrowIfClosed();
    BluezBus& bus = device_->bus();
    GattCharacteristicsResult result;
    // The link may have dropped since the services were listed, in which case it is made again
    // here.
    result.status = device_->EnsureLink();
    if (result.status == GattCommunicationStatus::Success) {
        const ManagedObjects objects = bus.GetManagedObjects();
        // Object paths can vanish between EnsureLink and the listing. Without this check, a
        // removed service would look like one with no characteristics and report Success.
        if (objects.count(path_) == 0) {
            result.status = GattCommunicationStatus::Unreachable;  // gone with its device
        }
        for (const auto& [path, interfaces] : objects) {
            if (result.status != GattCommunicationStatus::Success) {
                break;
            }
            const Properties* properties = InterfaceOf(interfaces, kCharacteristicInterface);
            if (properties == nullptr ||
                PropertyOf<ObjectPath>(*properties, "Service") != ObjectPath{path_}) {
                continue;
            }
            const auto uuid = PropertyOf<std::string>(*properties, "UUID");
            const std::optional<Guid> guid = uuid ? ParseUuid(*uuid) : std::nullopt;
            if (!guid) {
                continue;
            }
            // Each call makes new objects, so two calls give two separate objects for one path,
            // each with its own handlers. The bus is told of each one, and the destructor takes it
            // off again.
            auto characteristic = std::make_shared<BluezCharacteristic>(device_, path, *guid);
            bus.AddCharacteristic(characteristic);
            device_->core().Track(characteristic);
            result.characteristics.push_back(std::move(characteristic));
        }
    }
    bus.Fence(bus.timeouts().call);
    return result;
}

// ---- Characteristic ----

BluezCharacteristic::~BluezCharacteristic() {
    device_->bus().RemoveCharacteristic(this);
}

Guid BluezCharacteristic::Uuid() const {
    device_->ThrowIfClosed();
    return uuid_;
}

EventToken BluezCharacteristic::AddValueChanged(ValueChangedHandler handler) {
    device_->ThrowIfClosed();
    return valueHandlers.Add(std::move(handler));
}

void BluezCharacteristic::RemoveValueChanged(EventToken token) {
    valueHandlers.Remove(token);
}

int BluezCharacteristic::Registrations() const {
    return valueHandlers.Count();
}

// Notify and Indicate both become StartNotify, and None becomes StopNotify. The link is ensured
// first, so a write after a lost connection reconnects instead of failing.
GattCommunicationStatus BluezCharacteristic::WriteClientCharacteristicConfigurationDescriptor(
    GattClientCharacteristicConfigurationDescriptorValue value) {
    device_->ThrowIfClosed();
    BluezBus& bus = device_->bus();
    GattCommunicationStatus status = device_->EnsureLink();
    if (status == GattCommunicationStatus::Success) {
        const bool subscribe = value != GattClientCharacteristicConfigurationDescriptorValue::None;
        // Subscribed before asking: the first notification can follow the answer at once.
        if (subscribe) {
            bus.SetSubscribed(path_, true);
        }
        try {
            bus.Call(path_, kCharacteristicInterface, subscribe ? "StartNotify" : "StopNotify",
                     bus.timeouts().notify);
            // Repeats true for a subscription, but for None this is the moment it ends: only after
            // StopNotify has succeeded, or failed below.
            bus.SetSubscribed(path_, subscribe);
            bus.SetSession(path_, subscribe);
        } catch (const BusError& error) {
            // InProgress: this connection's session for the characteristic exists and is being
            // registered with the device again (after a reconnection).
            if (subscribe && error.name() == "org.bluez.Error.InProgress") {
                // The status stays Success here, since the session is already there, and the mark
                // set before the call is left in place.
                bus.SetSession(path_, true);
            } else {
                // After any other failure the path counts as unsubscribed, for a refused
                // StopNotify too. A failed start thereby takes back the mark set before the call.
                bus.SetSubscribed(path_, false);
                status = NotifyFailure(error);
            }
        }
    }
    bus.Fence(bus.timeouts().call);
    return status;
}

// ---- Entry points ----

BluezBluetoothLE::BluezBluetoothLE(Options options)
    : core_(std::make_shared<Core>(std::move(options))) {}

BluezBluetoothLE::~BluezBluetoothLE() {
    // Watchers and devices share core_ and may outlive this object. Core then still exists for
    // them, but its CurrentBus throws kErrorClosed.
    core_->Shutdown();
}

void BluezBluetoothLE::Interrupt() {
    core_->interruption->Interrupt();
}

void BluezBluetoothLE::Resume() {
    core_->interruption->Resume();
}

bool BluezBluetoothLE::IsBlocked(const std::string& what) const {
    return core_->interruption->IsBlocked(what);
}

AdapterState BluezBluetoothLE::DefaultAdapter() {
    ManagedObjects objects;
    try {
        objects = core_->CurrentBus()->GetManagedObjects();
    } catch (...) {
        return {AdapterAvailability::ServiceUnavailable, {}, 0};
    }
    std::string chosen;
    for (const auto& [path, interfaces] : objects) {
        // Takes the first adapter in path order as the fallback, so that an adapter which is off
        // or blocked can be described too. A powered one found below replaces it.
        if (InterfaceOf(interfaces, kAdapterInterface) != nullptr && chosen.empty()) {
            chosen = path;
        }
    }
    const std::string powered = PoweredAdapter(objects);
    if (!powered.empty()) {
        chosen = powered;
    }
    if (chosen.empty()) {
        return {AdapterAvailability::NoAdapter, {}, 0};
    }
    const Properties& adapter = *InterfaceOf(objects.at(chosen), kAdapterInterface);
    AdapterState state;
    // The part after the last slash: "/org/bluez/hci0" has it at index 10, so the name starts at
    // 11 and is "hci0". This is also the name that the rfkill entries are compared with.
    const std::string name = chosen.substr(chosen.find_last_of('/') + 1);
    state.name = platform::Utf8ToUtf16(name);
    // An address that is missing or cannot be parsed is reported as 0.
    state.address =
        ParseAddress(PropertyOf<std::string>(adapter, "Address").value_or("")).value_or(0);
    // Tested before Powered, because a blocked adapter is not powered either and would otherwise
    // be reported as Off. The rfkill entry is consulted whenever PowerState does not already say
    // that it is blocked.
    if (PropertyOf<std::string>(adapter, "PowerState") == "off-blocked" ||
        RfkillBlocked(core_->options.rfkillDirectory, name)) {
        state.availability = AdapterAvailability::Blocked;
    } else if (!PropertyOf<bool>(adapter, "Powered").value_or(false)) {
        state.availability = AdapterAvailability::Off;
    } else {
        state.availability = AdapterAvailability::On;
    }
    return state;
}

void BluezBluetoothLE::EnterApartment() {
    // Linux has no apartment to enter. The call opens the bus connection instead and Core keeps
    // it, so a failure to connect shows here, before any scan.
    core_->CurrentBus();
}

std::shared_ptr<AdvertisementWatcher> BluezBluetoothLE::CreateAdvertisementWatcher() {
    auto watcher = std::make_shared<BluezWatcher>(core_);
    core_->Track(watcher);
    return watcher;
}

// Looks only among the devices that bluetoothd already lists under the powered adapter, and does
// not connect. It gives null when there is no powered adapter or no device with the address.
std::shared_ptr<BluetoothLEDevice> BluezBluetoothLE::FromBluetoothAddress(uint64_t address) {
    std::shared_ptr<BluezBus> bus = core_->CurrentBus();
    const ManagedObjects objects = bus->GetManagedObjects();
    const std::string adapter = PoweredAdapter(objects);
    std::shared_ptr<BluezDevice> device;
    for (const auto& [path, interfaces] : objects) {
        const Properties* properties = InterfaceOf(interfaces, kDeviceInterface);
        if (adapter.empty() || properties == nullptr) {
            continue;
        }
        const auto adapterPath = PropertyOf<ObjectPath>(*properties, "Adapter");
        const auto text = PropertyOf<std::string>(*properties, "Address");
        // A text that does not parse gives an empty optional, which is unequal to any address, so
        // the entry is skipped.
        if (!adapterPath || adapterPath->value != adapter || !text ||
            ParseAddress(*text) != address) {
            continue;
        }
        device = std::make_shared<BluezDevice>(core_, bus, path,
                                               PropertyOf<std::string>(*properties, "Name"));
        bus->AddDevice(device);
        core_->Track(device);
        break;
    }
    bus->Fence(bus->timeouts().call);
    return device;
}

// The time-out applies to each wait, not to the whole: two rounds with two waits each can take
// about four times as long. False means that no bus could be had or that it did not become idle in
// time.
bool BluezBluetoothLE::Settle(std::chrono::milliseconds timeout) {
    std::shared_ptr<BluezBus> bus;
    try {
        bus = core_->CurrentBus();
    } catch (...) {
        return false;
    }
    // A ping is answered after every signal bluetoothd sent before it (an absent bluetoothd is
    // answered by the bus daemon, after its NameOwnerChanged). The second round catches what the
    // handlers' own calls made bluetoothd announce.
    for (int round = 0; round < 2; ++round) {
        try {
            bus->Call("/", "org.freedesktop.DBus.Peer", "Ping", timeout);
        } catch (...) {
        }
        if (!bus->WaitUntilIdle(timeout)) {
            return false;
        }
    }
    return true;
}

int BluezBluetoothLE::LiveRegistrations() const {
    return core_->LiveRegistrations();
}

int BluezBluetoothLE::EscapedHandlerErrors() const {
    return core_->counters.escapedHandlerErrors.load();
}

}  // namespace trovalin::ble::bluez
