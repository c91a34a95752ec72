#include "bluez_bus.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iterator>
#include <string_view>

#include "bluez_objects.h"
#include "bluez_text.h"

namespace trovalin::ble::bluez {

namespace {

constexpr char kObjectManagerInterface[] = "org.freedesktop.DBus.ObjectManager";
// The signal the backend sends itself to learn that its loop runs.
constexpr char kLoopPath[] = "/org/trovalin/ble";
constexpr char kLoopInterface[] = "org.trovalin.BleBackend";

// The Device1 properties that an advertisement or its scan response carries: a change of one of
// them is bluetoothd having heard the device again.
bool IsAdvertised(const std::string& property) {
    static const char* const kAdvertised[] = {
        "RSSI",
        "TxPower",
        "Name",
        "UUIDs",
        "ManufacturerData",
        "ServiceData",
        "AdvertisingData",
        "AdvertisingFlags",
        "Appearance",
    };
    return std::any_of(std::begin(kAdvertised), std::end(kAdvertised),
                       [&](const char* name) { return property == name; });
}

std::string ParentPath(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool IsUnder(const std::string& path, const std::string& parent) {
    return path.size() > parent.size() && path.compare(0, parent.size(), parent) == 0 &&
           path[parent.size()] == '/';
}

DeviceRecord RecordOf(const std::string& path, const Properties& properties) {
    DeviceRecord record;
    const auto adapter = PropertyOf<sdbus::ObjectPath>(properties, "Adapter");
    record.adapter = adapter ? std::string(*adapter) : ParentPath(path);
    if (const auto address = PropertyOf<std::string>(properties, "Address")) {
        record.address = ParseAddress(*address);
    }
    record.name = PropertyOf<std::string>(properties, "Name");
    record.connected = PropertyOf<bool>(properties, "Connected").value_or(false);
    record.servicesResolved = PropertyOf<bool>(properties, "ServicesResolved").value_or(false);
    return record;
}

bool Contains(const std::vector<std::string>& names, const char* name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool CanConnect(const std::string& path) {
    sockaddr_un socketAddress{};
    if (path.empty() || path.size() >= sizeof(socketAddress.sun_path)) {
        return false;
    }
    socketAddress.sun_family = AF_UNIX;
    std::memcpy(socketAddress.sun_path, path.data(), path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const bool connected =
        connect(fd, reinterpret_cast<const sockaddr*>(&socketAddress), sizeof(socketAddress)) == 0;
    close(fd);
    return connected;
}

// "%2f" and the like, as D-Bus addresses escape bytes.
std::string Unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// False only when every entry of the bus address is a unix:path= socket that nobody accepts on.
// sdbus-c++ 1.2 leaks the connection object of every open that fails, and the session tries again
// on every pass while there is no bus: an absent bus must not get that far.
bool MightReach(std::string address) {
    if (address.empty()) {
        const char* system = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        address =
            system != nullptr && *system != '\0' ? system : "unix:path=/run/dbus/system_bus_socket";
    }
    constexpr std::string_view kUnixPath = "unix:path=";
    std::size_t start = 0;
    while (start < address.size()) {
        std::size_t end = address.find(';', start);
        if (end == std::string::npos) {
            end = address.size();
        }
        const std::string entry = address.substr(start, end - start);
        start = end + 1;
        if (entry.empty()) {
            continue;
        }
        if (entry.compare(0, kUnixPath.size(), kUnixPath) != 0) {
            return true;  // another transport: left to sd-bus
        }
        try {
            const std::string path = entry.substr(kUnixPath.size());
            if (CanConnect(Unescape(path.substr(0, path.find(','))))) {
                return true;
            }
        } catch (const std::exception&) {
            return true;  // not understood here: left to sd-bus
        }
    }
    return false;
}

void JoinOrDetach(std::thread& thread) {
    if (!thread.joinable()) {
        return;
    }
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
}

}  // namespace

const Properties* InterfaceOf(const Interfaces& interfaces, const char* name) {
    const auto it = interfaces.find(name);
    return it == interfaces.end() ? nullptr : &it->second;
}

std::string DefaultAdapter(const ManagedObjects& objects) {
    for (const auto& [path, interfaces] : objects) {
        const Properties* adapter = InterfaceOf(interfaces, kAdapterInterface);
        if (adapter != nullptr && PropertyOf<bool>(*adapter, "Powered").value_or(false)) {
            return path;
        }
    }
    return {};
}

bool IsTimeout(const sdbus::Error& error) {
    const std::string& name = error.getName();
    return name == "org.freedesktop.DBus.Error.NoReply" ||
           name == "org.freedesktop.DBus.Error.Timeout" ||
           name == "org.freedesktop.DBus.Error.TimedOut";
}

// ---- Interruption ----

void Interruption::Interrupt() noexcept {
    std::lock_guard lock(mutex_);
    interrupted_.store(true);
    for (const auto& entry : wakers_) {
        try {
            entry.second();
        } catch (...) {
        }
    }
}

void Interruption::Resume() noexcept {
    std::lock_guard lock(mutex_);
    interrupted_.store(false);
}

int64_t Interruption::AddWaker(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    const int64_t id = ++next_;
    wakers_.emplace(id, std::move(wake));
    return id;
}

void Interruption::RemoveWaker(int64_t id) noexcept {
    std::lock_guard lock(mutex_);
    wakers_.erase(id);
}

void Interruption::Blocked(const std::string& what) {
    std::lock_guard lock(blockedMutex_);
    blocked_.insert(what);
}

void Interruption::Unblocked(const std::string& what) {
    std::lock_guard lock(blockedMutex_);
    const auto it = blocked_.find(what);
    if (it != blocked_.end()) {
        blocked_.erase(it);
    }
}

bool Interruption::IsBlocked(const std::string& what) const {
    std::lock_guard lock(blockedMutex_);
    return blocked_.contains(what);
}

namespace {

[[noreturn]] void ThrowAborted() {
    throw PlatformError(kErrorAborted, "the wait was interrupted");
}

}  // namespace

// ---- Bus ----

Bus::Bus(const Options& options, Counters& counters, std::shared_ptr<Interruption> interruption)
    : timeouts_(options.timeouts), counters_(counters), interruption_(std::move(interruption)) {}

template <typename Done>
bool Bus::WaitUntil(std::unique_lock<std::mutex>& lock,
                    std::chrono::steady_clock::time_point deadline, const char* what, Done done) {
    if (done() || interruption_->Interrupted()) {
        return done();
    }
    const std::string label(what);
    interruption_->Blocked(label);
    stateChanged_.wait_until(lock, deadline,
                             [&] { return done() || interruption_->Interrupted(); });
    interruption_->Unblocked(label);
    return done();
}

std::shared_ptr<Bus> Bus::Open(const Options& options, Counters& counters,
                               std::shared_ptr<Interruption> interruption) {
    if (!MightReach(options.busAddress)) {
        throw PlatformError(kErrorFail, "the bus is not there");
    }
    auto bus = std::make_shared<Bus>(options, counters, std::move(interruption));
    Bus* const raw = bus.get();
    try {
        bus->connection_ = options.busAddress.empty()
                               ? sdbus::createSystemBusConnection()
                               : sdbus::createSessionBusConnectionWithAddress(options.busAddress);
        // The rules name bluetoothd's well-known name: the bus daemon matches it against whoever
        // owns the name when the signal is sent, so a restarted bluetoothd is heard too.
        bus->connection_->addMatch(
            "type='signal',sender='org.bluez',path='/',"
            "interface='org.freedesktop.DBus.ObjectManager'",
            [raw](sdbus::Message& message) { raw->OnObjectManagerSignal(message); },
            sdbus::floating_slot);
        bus->connection_->addMatch(
            "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',"
            "member='PropertiesChanged',path_namespace='/org/bluez'",
            [raw](sdbus::Message& message) { raw->OnPropertiesChanged(message); },
            sdbus::floating_slot);
        bus->connection_->addMatch(
            "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
            "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.bluez'",
            [raw](sdbus::Message& message) { raw->OnNameOwnerChanged(message); },
            sdbus::floating_slot);
        bus->connection_->addMatch(
            "type='signal',sender='" + bus->connection_->getUniqueName() + "',path='" + kLoopPath +
                "',interface='" + kLoopInterface + "',member='Running'",
            [raw](sdbus::Message&) {
                std::lock_guard lock(raw->mutex_);
                raw->loopSeen_ = true;
                raw->stateChanged_.notify_all();
            },
            sdbus::floating_slot);
    } catch (const sdbus::Error& error) {
        throw PlatformError(kErrorFail, error.what());
    }
    // Every wait of the bus ends when the backend is interrupted, until the bus stops.
    bus->waker_ = bus->interruption_->AddWaker([raw] {
        std::lock_guard lock(raw->mutex_);
        raw->stateChanged_.notify_all();
    });
    bus->delivery_ = std::thread(&Bus::RunDelivery, raw);
    bus->loop_ = std::thread(&Bus::RunLoop, raw);
    bus->WaitForLoop();
    // Calls are answered through the loop, so the first one waits until it runs.
    try {
        bus->GetManagedObjects();
    } catch (const PlatformError&) {
        // bluetoothd is not there (yet): its objects arrive with its signals.
    }
    return bus;
}

void Bus::WaitForLoop() {
    // Until the loop runs, a call from another thread reads the connection itself and leaves the
    // signals it meets queued behind its answer: the order of signals and answers that the
    // blocking operations rely on holds only once every message goes through the loop. A signal
    // sent to ourselves is handled on the loop, so its arrival tells.
    try {
        auto object = sdbus::createObject(*connection_, kLoopPath);
        sdbus::Signal signal = object->createSignal(kLoopInterface, "Running");
        signal.setDestination(connection_->getUniqueName());
        object->emitSignal(signal);
        std::unique_lock lock(mutex_);
        WaitUntil(lock, std::chrono::steady_clock::now() + timeouts_.call, "loop",
                  [&] { return loopSeen_ || !alive_.load(); });
    } catch (...) {
        // The connection is already failing; the loop reports it.
    }
}

Bus::~Bus() {
    Stop();
}

void Bus::Stop() noexcept {
    stopping_.store(true);
    if (waker_ != 0) {
        interruption_->RemoveWaker(waker_);
        waker_ = 0;
    }
    {
        std::lock_guard lock(mutex_);
        alive_.store(false);
    }
    stateChanged_.notify_all();
    try {
        if (connection_) {
            connection_->leaveEventLoop();
        }
    } catch (...) {
    }
    JoinOrDetach(loop_);
    {
        std::lock_guard lock(queueMutex_);
        queueClosed_ = true;
    }
    queueChanged_.notify_all();
    JoinOrDetach(delivery_);
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(queueMutex_);
        dropped.swap(queue_);
    }
}

bool Bus::Alive() const {
    return alive_.load();
}

void Bus::RunLoop() noexcept {
    try {
        connection_->enterEventLoop();
    } catch (...) {
        // The connection broke.
    }
    if (!stopping_.load()) {
        // The bus is gone, and bluetoothd with it as far as this connection can tell.
        {
            std::lock_guard lock(mutex_);
            alive_.store(false);
        }
        BluezGone();
    }
}

void Bus::RunDelivery() noexcept {
    deliveryThread_.store(std::this_thread::get_id());
    std::unique_lock lock(queueMutex_);
    for (;;) {
        queueChanged_.wait(lock, [&] { return queueClosed_ || !queue_.empty(); });
        if (queueClosed_) {
            return;
        }
        std::function<void()> event = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
            event();
        } catch (const PlatformError& error) {
            // A wait inside the event that Interrupt ended is the way out working, not a fault.
            if (error.code() != kErrorAborted) {
                counters_.escapedHandlerErrors.fetch_add(1);
            }
        } catch (...) {
            counters_.escapedHandlerErrors.fetch_add(1);
        }
        event = nullptr;
        lock.lock();
    }
}

void Bus::Post(std::function<void()> event) {
    {
        std::lock_guard lock(queueMutex_);
        if (queueClosed_) {
            return;
        }
        queue_.push_back(std::move(event));
    }
    queueChanged_.notify_one();
}

bool Bus::Fence(std::chrono::milliseconds timeout) {
    if (std::this_thread::get_id() == deliveryThread_.load()) {
        return true;
    }
    auto reached = std::make_shared<bool>(false);
    Post([this, reached] {
        std::lock_guard lock(mutex_);
        *reached = true;
        stateChanged_.notify_all();
    });
    std::unique_lock lock(mutex_);
    return WaitUntil(lock, std::chrono::steady_clock::now() + timeout, "delivery",
                     [&] { return *reached; });
}

bool Bus::WaitUntilIdle(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto idle = std::make_shared<std::promise<bool>>();
        std::future<bool> future = idle->get_future();
        Post([idle, this] {
            std::lock_guard lock(queueMutex_);
            idle->set_value(queue_.empty());
        });
        if (future.wait_until(deadline) != std::future_status::ready) {
            return false;
        }
        try {
            if (future.get()) {
                return true;
            }
        } catch (const std::future_error&) {
            return false;  // stopped: the marker was dropped
        }
    }
}

void Bus::Flush(Outbox& outbox) {
    for (std::function<void()>& event : outbox.events) {
        Post(std::move(event));
    }
    outbox.events.clear();
    stateChanged_.notify_all();
}

// ---- Calls ----

sdbus::MethodReply Bus::Call(const std::string& path, const char* interface, const char* method,
                             std::chrono::milliseconds timeout,
                             const std::function<void(sdbus::MethodCall&)>& arguments) {
    if (stopping_.load() || !connection_) {
        throw PlatformError(kErrorClosed, "the Bluetooth backend has been shut down");
    }
    if (interruption_->Interrupted()) {
        ThrowAborted();
    }
    // Sent, then awaited here: the answer comes through the loop, in order with the signals, and
    // the wait can be interrupted.
    struct Outcome {
        bool done = false;
        std::optional<sdbus::MethodReply> reply;
        std::optional<sdbus::Error> error;
    };
    auto outcome = std::make_shared<Outcome>();
    auto proxy = sdbus::createProxy(*connection_, kBluezService, path);
    sdbus::MethodCall call = proxy->createMethodCall(interface, method);
    if (arguments) {
        arguments(call);
    }
    sdbus::PendingAsyncCall pending = proxy->callMethod(
        call,
        [this, outcome](sdbus::MethodReply& reply, const sdbus::Error* error) {
            {
                std::lock_guard lock(mutex_);
                if (error != nullptr) {
                    outcome->error = *error;
                } else {
                    outcome->reply = reply;
                }
                outcome->done = true;
                stateChanged_.notify_all();
            }
            ReleaseFinishedCalls();
        },
        std::chrono::duration_cast<std::chrono::microseconds>(timeout));
    {
        std::lock_guard lock(pendingMutex_);
        pendingCalls_.push_back(std::move(pending));
    }
    {
        std::unique_lock lock(mutex_);
        // The call's own time-out answers it; the margin only covers a loop that has died.
        const bool done =
            WaitUntil(lock, std::chrono::steady_clock::now() + timeout + std::chrono::seconds(1),
                      method, [&] { return outcome->done || !alive_.load(); });
        if (!done) {
            if (interruption_->Interrupted()) {
                abandoned_.push_back(std::move(proxy));
                lock.unlock();
                ThrowAborted();
            }
            abandoned_.push_back(std::move(proxy));
            throw sdbus::Error("org.freedesktop.DBus.Error.NoReply",
                               "no answer: the connection to the bus ended");
        }
    }
    // The answer has been handed over: the proxy goes outside the lock, as its release waits for
    // the loop, whose handlers take the lock.
    proxy.reset();
    if (outcome->error) {
        throw *outcome->error;
    }
    return *outcome->reply;
}

void Bus::ReleaseFinishedCalls() noexcept {
    std::vector<sdbus::PendingAsyncCall> finished;
    {
        std::lock_guard lock(pendingMutex_);
        auto unfinished =
            std::partition(pendingCalls_.begin(), pendingCalls_.end(),
                           [](const sdbus::PendingAsyncCall& call) { return call.isPending(); });
        std::move(unfinished, pendingCalls_.end(), std::back_inserter(finished));
        pendingCalls_.erase(unfinished, pendingCalls_.end());
    }
}

void Bus::GiveUp(const std::string& path, const char* interface, const char* method,
                 std::chrono::milliseconds timeout) noexcept {
    if (interruption_->Interrupted()) {
        Send(path, interface, method);
        return;
    }
    try {
        Call(path, interface, method, timeout);
    } catch (...) {
    }
}

void Bus::Pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    WaitUntil(lock, std::chrono::steady_clock::now() + duration, "pause", [] { return false; });
    if (interruption_->Interrupted()) {
        lock.unlock();
        ThrowAborted();
    }
}

void Bus::Send(const std::string& path, const char* interface, const char* method) noexcept {
    try {
        if (stopping_.load() || !connection_) {
            return;
        }
        auto proxy = sdbus::createProxy(*connection_, kBluezService, path);
        sdbus::MethodCall call = proxy->createMethodCall(interface, method);
        call.dontExpectReply();
        proxy->callMethod(call);
    } catch (...) {
    }
}

ManagedObjects Bus::GetManagedObjects() {
    ManagedObjects objects;
    try {
        sdbus::MethodReply reply =
            Call("/", kObjectManagerInterface, "GetManagedObjects", timeouts_.call);
        reply >> objects;
    } catch (const sdbus::Error& error) {
        throw PlatformError(kErrorFail, error.what());
    }
    Seed(objects);
    return objects;
}

void Bus::Seed(const ManagedObjects& objects) {
    std::lock_guard lock(mutex_);
    for (const auto& [path, interfaces] : objects) {
        if (const Properties* adapter = InterfaceOf(interfaces, kAdapterInterface)) {
            adapters_.try_emplace(path, PropertyOf<bool>(*adapter, "Powered").value_or(false));
        }
        if (const Properties* device = InterfaceOf(interfaces, kDeviceInterface)) {
            devices_.try_emplace(path, RecordOf(path, *device));
        }
    }
}

// ---- The picture ----

std::optional<DeviceRecord> Bus::Device(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto it = devices_.find(path);
    if (it == devices_.end()) {
        return std::nullopt;
    }
    return it->second;
}

bool Bus::WaitForDevice(const std::string& path,
                        const std::function<bool(const DeviceRecord*)>& done,
                        std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    auto check = [&] {
        const auto it = devices_.find(path);
        return done(it == devices_.end() ? nullptr : &it->second);
    };
    WaitUntil(lock, std::chrono::steady_clock::now() + timeout, "device",
              [&] { return check() || !alive_.load(); });
    if (!check() && alive_.load() && interruption_->Interrupted()) {
        lock.unlock();
        ThrowAborted();
    }
    return check();
}

// ---- Discovery ----

void Bus::BeginDiscovery(const std::string& adapter) {
    {
        std::lock_guard lock(mutex_);
        if (discoveries_[adapter]++ > 0) {
            return;
        }
    }
    auto undo = [&] {
        std::lock_guard lock(mutex_);
        const auto it = discoveries_.find(adapter);
        if (it != discoveries_.end() && it->second > 0) {
            --it->second;
        }
    };
    try {
        // Without DuplicateData, bluetoothd reports a device's unchanged advertising data once
        // only; the documentation's default of true is not what the code does.
        Call(adapter, kAdapterInterface, "SetDiscoveryFilter", timeouts_.call,
             [](sdbus::MethodCall& call) {
                 const std::map<std::string, sdbus::Variant> filter = {
                     {"Transport", sdbus::Variant(std::string("le"))},
                     {"DuplicateData", sdbus::Variant(true)},
                 };
                 call << filter;
             });
        try {
            Call(adapter, kAdapterInterface, "StartDiscovery", timeouts_.call);
        } catch (const sdbus::Error& error) {
            // InProgress: this connection's discovery session is already running.
            if (error.getName() != "org.bluez.Error.InProgress") {
                throw;
            }
        }
    } catch (const sdbus::Error& error) {
        undo();
        throw PlatformError(kErrorFail, error.what());
    } catch (...) {
        undo();
        throw;
    }
}

void Bus::EndDiscovery(const std::string& adapter, bool wait) noexcept {
    {
        std::lock_guard lock(mutex_);
        const auto it = discoveries_.find(adapter);
        if (it == discoveries_.end() || it->second == 0 || --it->second > 0) {
            return;
        }
    }
    if (!wait) {
        Send(adapter, kAdapterInterface, "StopDiscovery");
        return;
    }
    // Discovery ends with the adapter, bluetoothd or this connection anyway.
    GiveUp(adapter, kAdapterInterface, "StopDiscovery", timeouts_.call);
}

void Bus::Watch(const std::shared_ptr<WatcherImpl>& watcher, const std::string& adapter) {
    std::lock_guard lock(mutex_);
    watchers_[watcher.get()] = WatchEntry{watcher, adapter};
}

void Bus::ReportKnown(const std::shared_ptr<WatcherImpl>& watcher, const ManagedObjects& objects) {
    Outbox out;
    {
        std::lock_guard lock(mutex_);
        const auto entry = watchers_.find(watcher.get());
        if (entry == watchers_.end()) {
            return;
        }
        std::vector<ReceivedArgs> heard;
        for (const auto& [path, interfaces] : objects) {
            const Properties* properties = InterfaceOf(interfaces, kDeviceInterface);
            if (properties == nullptr) {
                continue;
            }
            // What the signals told since the answer is newer than the answer.
            const auto known = devices_.find(path);
            const DeviceRecord record =
                known != devices_.end() ? known->second : RecordOf(path, *properties);
            if (record.adapter == entry->second.adapter && record.address && record.connected) {
                heard.emplace_back(Utf8ToUtf16(record.name.value_or(std::string())),
                                   *record.address);
            }
        }
        if (!heard.empty()) {
            out.events.push_back(
                [watcher, handlers = watcher->received.Snapshot(), heard = std::move(heard), this] {
                    for (const ReceivedArgs& args : heard) {
                        InvokeAll(counters_, handlers, static_cast<AdvertisementWatcher&>(*watcher),
                                  args);
                    }
                });
        }
    }
    Flush(out);
}

bool Bus::Unwatch(WatcherImpl* watcher, std::string& adapter, bool raise) {
    Outbox out;
    {
        std::lock_guard lock(mutex_);
        const auto it = watchers_.find(watcher);
        if (it == watchers_.end()) {
            return false;
        }
        adapter = it->second.adapter;
        std::shared_ptr<WatcherImpl> live = it->second.watcher.lock();
        if (live && raise) {
            out.events.push_back([live, handlers = live->stopped.Snapshot(), this] {
                StoppedArgs args(0);
                InvokeAll(counters_, handlers, static_cast<AdvertisementWatcher&>(*live), args);
            });
        }
        out.keep.push_back(std::move(live));
        watchers_.erase(it);
    }
    Flush(out);
    return true;
}

bool Bus::Watching(const WatcherImpl* watcher) const {
    std::lock_guard lock(mutex_);
    return watchers_.count(const_cast<WatcherImpl*>(watcher)) != 0;
}

// ---- Objects ----

void Bus::AddDevice(const std::shared_ptr<DeviceImpl>& device) {
    std::lock_guard lock(mutex_);
    const auto record = devices_.find(device->path());
    device->connected.store(record != devices_.end() && record->second.connected);
    if (record != devices_.end()) {
        device->SetName(record->second.name);
    }
    deviceObjects_.emplace(device->path(), Entry<DeviceImpl>{device.get(), device});
}

bool Bus::RemoveDevice(DeviceImpl* device) {
    std::vector<std::shared_ptr<void>> keep;
    std::lock_guard lock(mutex_);
    bool otherOpen = false;
    auto [begin, end] = deviceObjects_.equal_range(device->path());
    for (auto it = begin; it != end;) {
        if (it->second.raw == device) {
            it = deviceObjects_.erase(it);
            continue;
        }
        if (std::shared_ptr<DeviceImpl> other = it->second.weak.lock()) {
            otherOpen = otherOpen || !other->closed();
            keep.push_back(std::move(other));
        }
        ++it;
    }
    return !otherOpen;
}

bool Bus::OtherOpenDevice(const DeviceImpl* device) const {
    std::vector<std::shared_ptr<void>> keep;
    std::lock_guard lock(mutex_);
    auto [begin, end] = deviceObjects_.equal_range(device->path());
    for (auto it = begin; it != end; ++it) {
        if (it->second.raw == device) {
            continue;
        }
        if (std::shared_ptr<DeviceImpl> other = it->second.weak.lock()) {
            const bool open = !other->closed();
            keep.push_back(std::move(other));
            if (open) {
                return true;
            }
        }
    }
    return false;
}

void Bus::AddCharacteristic(const std::shared_ptr<CharacteristicImpl>& characteristic) {
    std::lock_guard lock(mutex_);
    characteristicObjects_.emplace(characteristic->path(),
                                   Entry<CharacteristicImpl>{characteristic.get(), characteristic});
}

void Bus::RemoveCharacteristic(CharacteristicImpl* characteristic) {
    std::lock_guard lock(mutex_);
    auto [begin, end] = characteristicObjects_.equal_range(characteristic->path());
    for (auto it = begin; it != end; ++it) {
        if (it->second.raw == characteristic) {
            characteristicObjects_.erase(it);
            return;
        }
    }
}

void Bus::SetSubscribed(const std::string& characteristic, bool subscribed) {
    std::lock_guard lock(mutex_);
    if (subscribed) {
        subscribed_.insert(characteristic);
    } else {
        subscribed_.erase(characteristic);
    }
}

void Bus::SetSession(const std::string& characteristic, bool open) {
    std::lock_guard lock(mutex_);
    if (open) {
        sessions_.insert(characteristic);
    } else {
        sessions_.erase(characteristic);
    }
}

std::vector<std::string> Bus::SessionsUnder(const std::string& device) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> paths;
    for (const std::string& path : sessions_) {
        if (IsUnder(path, device)) {
            paths.push_back(path);
        }
    }
    return paths;
}

// ---- Signals, on the loop thread: decoded, applied to the picture, events handed over ----

void Bus::OnObjectManagerSignal(sdbus::Message& message) noexcept {
    try {
        const std::string member = message.getMemberName();
        sdbus::ObjectPath path;
        if (member == "InterfacesAdded") {
            Interfaces interfaces;
            message >> path >> interfaces;
            InterfacesAdded(path, interfaces);
        } else if (member == "InterfacesRemoved") {
            std::vector<std::string> interfaces;
            message >> path >> interfaces;
            InterfacesRemoved(path, interfaces);
        }
    } catch (...) {
        // A signal that does not decode is dropped.
    }
}

void Bus::OnPropertiesChanged(sdbus::Message& message) noexcept {
    try {
        std::string interface;
        Properties changed;
        std::vector<std::string> invalidated;
        message >> interface >> changed >> invalidated;
        const std::string path = message.getPath();
        if (interface == kDeviceInterface) {
            DevicePropertiesChanged(path, changed, invalidated);
        } else if (interface == kCharacteristicInterface) {
            if (auto value = PropertyOf<std::vector<uint8_t>>(changed, "Value")) {
                ValueChanged(path, std::move(*value));
            }
        } else if (interface == kAdapterInterface) {
            const auto powered = PropertyOf<bool>(changed, "Powered");
            if (!powered) {
                return;
            }
            Outbox out;
            {
                std::lock_guard lock(mutex_);
                adapters_[path] = *powered;
                if (!*powered) {
                    // Discovery ends with the power.
                    StopWatchers(path, out);
                }
            }
            Flush(out);
        }
    } catch (...) {
    }
}

void Bus::OnNameOwnerChanged(sdbus::Message& message) noexcept {
    try {
        std::string name;
        std::string oldOwner;
        std::string newOwner;
        message >> name >> oldOwner >> newOwner;
        if (name == kBluezService && !oldOwner.empty()) {
            BluezGone();
        }
    } catch (...) {
    }
}

void Bus::InterfacesAdded(const std::string& path, const Interfaces& interfaces) {
    Outbox out;
    {
        std::lock_guard lock(mutex_);
        if (const Properties* adapter = InterfaceOf(interfaces, kAdapterInterface)) {
            adapters_[path] = PropertyOf<bool>(*adapter, "Powered").value_or(false);
        }
        if (const Properties* properties = InterfaceOf(interfaces, kDeviceInterface)) {
            DeviceRecord record = RecordOf(path, *properties);
            if (const auto old = devices_.find(path); old != devices_.end()) {
                record.losses = old->second.losses;
            }
            const DeviceRecord& stored = devices_[path] = record;
            UpdateDeviceObjects(path, out);
            Advertise(stored, out);
        }
    }
    Flush(out);
}

void Bus::InterfacesRemoved(const std::string& path, const std::vector<std::string>& interfaces) {
    Outbox out;
    {
        std::lock_guard lock(mutex_);
        if (Contains(interfaces, kCharacteristicInterface)) {
            subscribed_.erase(path);
            sessions_.erase(path);
        }
        if (Contains(interfaces, kDeviceInterface)) {
            DeviceGone(path, out);
        }
        if (Contains(interfaces, kAdapterInterface)) {
            adapters_.erase(path);
            std::vector<std::string> gone;
            for (const auto& [device, record] : devices_) {
                if (record.adapter == path) {
                    gone.push_back(device);
                }
            }
            for (const std::string& device : gone) {
                DeviceGone(device, out);
            }
            StopWatchers(path, out);
        }
    }
    Flush(out);
}

void Bus::DevicePropertiesChanged(const std::string& path, const Properties& changed,
                                  const std::vector<std::string>& invalidated) {
    Outbox out;
    {
        std::lock_guard lock(mutex_);
        const auto it = devices_.find(path);
        if (it == devices_.end()) {
            // Not announced to this connection: its InterfacesAdded or the next answer tells all.
            return;
        }
        DeviceRecord& record = it->second;
        if (const auto address = PropertyOf<std::string>(changed, "Address")) {
            record.address = ParseAddress(*address);
        }
        if (const auto name = PropertyOf<std::string>(changed, "Name")) {
            record.name = *name;
        } else if (Contains(invalidated, "Name")) {
            record.name.reset();
        }
        if (const auto connected = PropertyOf<bool>(changed, "Connected")) {
            if (record.connected && !*connected) {
                ++record.losses;
                record.servicesResolved = false;
                // Our notification sessions end with the link, as the radio's subscriptions do.
                std::erase_if(subscribed_, [&](const std::string& characteristic) {
                    return IsUnder(characteristic, path);
                });
            }
            record.connected = *connected;
        }
        if (const auto resolved = PropertyOf<bool>(changed, "ServicesResolved")) {
            record.servicesResolved = *resolved;
        }
        UpdateDeviceObjects(path, out);
        const bool heard = std::any_of(changed.begin(), changed.end(),
                                       [](const auto& entry) { return IsAdvertised(entry.first); });
        if (heard) {
            Advertise(record, out);
        }
    }
    Flush(out);
}

void Bus::ValueChanged(const std::string& path, std::vector<uint8_t> value) {
    Outbox out;
    {
        std::lock_guard lock(mutex_);
        if (subscribed_.count(path) == 0) {
            return;
        }
        auto [begin, end] = characteristicObjects_.equal_range(path);
        for (auto it = begin; it != end; ++it) {
            std::shared_ptr<CharacteristicImpl> characteristic = it->second.weak.lock();
            if (!characteristic) {
                continue;
            }
            out.keep.push_back(characteristic);
            if (characteristic->device().closed()) {
                continue;
            }
            out.events.push_back(
                [characteristic, handlers = characteristic->valueHandlers.Snapshot(), value, this] {
                    ValueArgs args(value);
                    InvokeAll(counters_, handlers,
                              static_cast<GattCharacteristic&>(*characteristic), args);
                });
        }
    }
    Flush(out);
}

void Bus::BluezGone() {
    Outbox out;
    {
        std::lock_guard lock(mutex_);
        devices_.clear();
        adapters_.clear();
        subscribed_.clear();
        sessions_.clear();
        discoveries_.clear();
        StopWatchers({}, out);
        std::vector<std::string> paths;
        for (const auto& entry : deviceObjects_) {
            if (paths.empty() || paths.back() != entry.first) {
                paths.push_back(entry.first);
            }
        }
        for (const std::string& path : paths) {
            UpdateDeviceObjects(path, out);
        }
    }
    Flush(out);
}

void Bus::DeviceGone(const std::string& path, Outbox& out) {
    devices_.erase(path);
    auto under = [&](const std::string& characteristic) { return IsUnder(characteristic, path); };
    std::erase_if(subscribed_, under);
    std::erase_if(sessions_, under);
    UpdateDeviceObjects(path, out);
}

void Bus::UpdateDeviceObjects(const std::string& path, Outbox& out) {
    const auto record = devices_.find(path);
    const bool connected = record != devices_.end() && record->second.connected;
    auto [begin, end] = deviceObjects_.equal_range(path);
    for (auto it = begin; it != end; ++it) {
        std::shared_ptr<DeviceImpl> device = it->second.weak.lock();
        if (!device) {
            continue;
        }
        out.keep.push_back(device);
        if (device->closed()) {
            continue;
        }
        if (record != devices_.end()) {
            device->SetName(record->second.name);
        }
        // One event per change of this object's status: a loss reported several ways (the
        // link, then the device's removal) is one Disconnected.
        if (device->connected.exchange(connected) == connected) {
            continue;
        }
        out.events.push_back([device, handlers = device->statusHandlers.Snapshot(), this] {
            InvokeAll(counters_, handlers, static_cast<BluetoothLEDevice&>(*device));
        });
    }
}

void Bus::Advertise(const DeviceRecord& record, Outbox& out) {
    if (!record.address) {
        return;  // a malformed address is never guessed at
    }
    for (auto& [raw, entry] : watchers_) {
        if (entry.adapter != record.adapter) {
            continue;
        }
        std::shared_ptr<WatcherImpl> watcher = entry.watcher.lock();
        if (!watcher) {
            continue;
        }
        out.keep.push_back(watcher);
        out.events.push_back([watcher, handlers = watcher->received.Snapshot(),
                              name = Utf8ToUtf16(record.name.value_or(std::string())),
                              address = *record.address, this] {
            ReceivedArgs args(name, address);
            InvokeAll(counters_, handlers, static_cast<AdvertisementWatcher&>(*watcher), args);
        });
    }
}

void Bus::StopWatchers(const std::string& adapter, Outbox& out) {
    for (auto it = watchers_.begin(); it != watchers_.end();) {
        if (!adapter.empty() && it->second.adapter != adapter) {
            ++it;
            continue;
        }
        if (std::shared_ptr<WatcherImpl> watcher = it->second.watcher.lock()) {
            out.keep.push_back(watcher);
            out.events.push_back([watcher, handlers = watcher->stopped.Snapshot(), this] {
                StoppedArgs args(1);
                InvokeAll(counters_, handlers, static_cast<AdvertisementWatcher&>(*watcher), args);
            });
        }
        it = watchers_.erase(it);
    }
    if (adapter.empty()) {
        discoveries_.clear();
    } else {
        discoveries_.erase(adapter);
    }
}

}  // namespace trovalin::ble::bluez
