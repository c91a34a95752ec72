// The backend's connection to bluetoothd: the bus connection (sd-bus) with its event loop, the
// delivery thread, the picture of adapters and devices that bluetoothd's signals keep up to date,
// and the objects that events are raised on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <systemd/sd-bus.h>

#include "ble/backends/bluez/bluez_backend.h"
#include "ble/delivery/ble_delivery.h"

namespace trovalin::ble::bluez {

inline constexpr char kBluezService[] = "org.bluez";
inline constexpr char kAdapterInterface[] = "org.bluez.Adapter1";
inline constexpr char kDeviceInterface[] = "org.bluez.Device1";
inline constexpr char kServiceInterface[] = "org.bluez.GattService1";
inline constexpr char kCharacteristicInterface[] = "org.bluez.GattCharacteristic1";

// A D-Bus object path, kept apart from strings as D-Bus keeps its types apart.
struct ObjectPath {
    std::string value;
    bool operator==(const ObjectPath&) const = default;
};

// A property's value, as far as the backend reads properties: booleans, strings, object paths and
// byte arrays; any other type is decoded as nothing (std::monostate).
using Value = std::variant<std::monostate, bool, std::string, ObjectPath, std::vector<uint8_t>>;
using Properties = std::map<std::string, Value>;
using Interfaces = std::map<std::string, Properties>;
// GetManagedObjects' answer, by object path.
using ManagedObjects = std::map<std::string, Interfaces>;

// A property of the expected type, or nothing (absent or of another type).
template <typename T>
std::optional<T> PropertyOf(const Properties& properties, const std::string& name) {
    auto it = properties.find(name);
    if (it == properties.end() || !std::holds_alternative<T>(it->second)) {
        return std::nullopt;
    }
    return std::get<T>(it->second);
}

// A call's D-Bus error answer, time-outs and a lost connection included, or a call that could not
// be sent; what() is "[name] message".
class BusError : public std::runtime_error {
public:
    BusError(std::string name, const std::string& message)
        : std::runtime_error("[" + name + "] " + message), name_(std::move(name)) {}
    const std::string& name() const noexcept { return name_; }

private:
    std::string name_;
};

// Writes a call's arguments; reads an answer. Both run on the loop thread and throw on failure.
using MessageWriter = std::function<void(sd_bus_message*)>;
using MessageReader = std::function<void(sd_bus_message*)>;

// An interface's properties in a GetManagedObjects entry, or null.
const Properties* InterfaceOf(const Interfaces& interfaces, const char* name);

// The first powered adapter, by object path; empty when there is none.
std::string PoweredAdapter(const ManagedObjects& objects);

bool IsTimeout(const BusError& error);

// Anything handed out that can hold handlers, for counting them.
class ObjectBase {
public:
    virtual ~ObjectBase() = default;
    virtual int Registrations() const = 0;
};

class BluezWatcher;
class BluezDevice;
class BluezCharacteristic;

// What bluetoothd has told about one of its Device1 objects.
struct DeviceRecord {
    std::string adapter;
    std::optional<uint64_t> address;  // nothing when absent or malformed
    std::optional<std::string> name;  // Name only, never Alias
    bool connected = false;
    bool servicesResolved = false;
    // Counts the ends of the device's links (disconnections, removal, bluetoothd leaving).
    uint64_t losses = 0;
};

using Counters = HandlerCounters;

// The backend's Interrupt and Resume, shared with every bus it opens. While interrupted, every wait
// for bluetoothd (or for the bus's own threads) ends with PlatformError(kErrorAborted). A bus
// registers how to wake its waiters; Interrupt wakes them all.
class Interruption {
public:
    bool Interrupted() const noexcept { return interrupted_.load(); }
    void Interrupt() noexcept;
    void Resume() noexcept;
    // `wake` runs with the registry's lock held, so it must not call back in here.
    int64_t AddWaker(std::function<void()> wake);
    void RemoveWaker(int64_t id) noexcept;
    // What is waited for right now (a method's name, "device", "delivery", "loop", "pause",
    // "handler"), for tests that need to act while a wait is blocked.
    void Blocked(const std::string& what);
    void Unblocked(const std::string& what);
    bool IsBlocked(const std::string& what) const;

private:
    std::atomic<bool> interrupted_{false};
    std::mutex mutex_;
    std::map<int64_t, std::function<void()>> wakers_;
    int64_t next_ = 0;
    mutable std::mutex blockedMutex_;  // never held while anything else is taken
    std::multiset<std::string> blocked_;
};

class Bus {
public:
    // Connects, subscribes to bluetoothd's signals, learns its objects and starts both threads.
    // Throws PlatformError when the bus cannot be reached.
    static std::shared_ptr<Bus> Open(const Options& options, Counters& counters,
                                     std::shared_ptr<Interruption> interruption);
    ~Bus();

    // Ends both threads and drops undelivered events. Not from the bus's own threads.
    void Stop() noexcept;
    // False once the connection was lost or the bus stopped.
    bool Alive() const;
    const Timeouts& timeouts() const { return timeouts_; }

    // ---- Calls to bluetoothd, on the caller's thread ----
    // A method call, with the arguments `write` appends; `read` decodes the answer (on the loop
    // thread, in order with the signals). Throws BusError (the D-Bus error, time-outs included), or
    // PlatformError(kErrorClosed) once stopped.
    void Call(const std::string& path, const char* interface, const char* method,
              std::chrono::milliseconds timeout, MessageWriter write = {}, MessageReader read = {});
    // A call whose outcome does not matter (giving things up); never throws or waits.
    void Send(const std::string& path, const char* interface, const char* method) noexcept;
    // A call that gives something up (a connection, a notification session, discovery): awaited
    // like Call, its errors ignored; only sent, not awaited, while interrupted.
    void GiveUp(const std::string& path, const char* interface, const char* method,
                std::chrono::milliseconds timeout) noexcept;
    // Waits `duration`, unless interrupted (then throws PlatformError(kErrorAborted)).
    void Pause(std::chrono::milliseconds duration);
    // bluetoothd's objects; throws PlatformError when it cannot tell. What is learnt is added to
    // the picture where the signals have not told it already.
    ManagedObjects GetManagedObjects();

    // ---- The picture ----
    std::optional<DeviceRecord> Device(const std::string& path) const;
    // Waits until `done` holds for the device's record (null: the device is gone), the bus dies or
    // the time-out passes. Returns `done`'s last answer; throws PlatformError(kErrorAborted) when
    // interrupted, whatever `done` says then.
    bool WaitForDevice(const std::string& path,
                       const std::function<bool(const DeviceRecord*)>& done,
                       std::chrono::milliseconds timeout);

    // ---- Discovery, shared by the watchers started on this bus ----
    // Starts discovery on the adapter unless a watcher already has; throws PlatformError.
    void BeginDiscovery(const std::string& adapter);
    // Stops discovery once no watcher needs it; `wait`: for bluetoothd's answer.
    void EndDiscovery(const std::string& adapter, bool wait) noexcept;
    // Registers a started watcher: what the adapter hears from now on is reported to it.
    void Watch(const std::shared_ptr<BluezWatcher>& watcher, const std::string& adapter);
    // Reports the connected devices of `objects` on the watcher's adapter to it, as heard now.
    void ReportKnown(const std::shared_ptr<BluezWatcher>& watcher, const ManagedObjects& objects);
    // Unregisters a watcher, raising its Stopped (error 0) when `raise`. False when it was not
    // registered (never started, or stopped by bluetoothd).
    bool Unwatch(BluezWatcher* watcher, std::string& adapter, bool raise);
    bool Watching(const BluezWatcher* watcher) const;

    // ---- Objects that raise events ----
    // Registers a device object; its connection status starts from the picture.
    void AddDevice(const std::shared_ptr<BluezDevice>& device);
    // Unregisters it. True when no other open object of the same device remains.
    bool RemoveDevice(BluezDevice* device);
    bool OtherOpenDevice(const BluezDevice* device) const;
    void AddCharacteristic(const std::shared_ptr<BluezCharacteristic>& characteristic);
    void RemoveCharacteristic(BluezCharacteristic* characteristic);
    // Subscribed characteristics: their Value changes are delivered, until the link ends.
    void SetSubscribed(const std::string& characteristic, bool subscribed);
    // Our notification sessions in bluetoothd: from StartNotify to StopNotify, across links.
    void SetSession(const std::string& characteristic, bool open);
    std::vector<std::string> SessionsUnder(const std::string& device) const;

    // ---- Delivery ----
    void Post(std::function<void()> event);
    // Returns once every event posted before has been delivered (at once on the delivery thread
    // itself). False on time-out, or at once when interrupted.
    bool Fence(std::chrono::milliseconds timeout);
    // Returns once nothing is queued for delivery: events that handlers cause are delivered too.
    bool WaitUntilIdle(std::chrono::milliseconds timeout);
    // Whether the caller is the delivery thread: a handler, or what a handler calls.
    bool OnDeliveryThread() const;
    Counters& counters() { return counters_; }

    Bus(const Options& options, Counters& counters, std::shared_ptr<Interruption> interruption);

private:
    struct WatchEntry {
        std::weak_ptr<BluezWatcher> watcher;
        std::string adapter;
    };

    // Waits on stateChanged_ (`lock` holds mutex_) until `done`, the deadline or an interruption;
    // known to the interruption as blocked on `what`. Returns `done`'s last answer.
    template <typename Done>
    bool WaitUntil(std::unique_lock<std::mutex>& lock,
                   std::chrono::steady_clock::time_point deadline, const char* what, Done done);
    void RunLoop() noexcept;
    // Hands `work` to the loop thread, which alone uses the connection. False once the loop ended.
    bool Submit(std::function<void(sd_bus*)> work);
    void Wake() noexcept;
    // Records a call's outcome (`errorName` null: answered) and wakes its caller.
    struct CallOutcome;
    struct PendingCall;
    void Finish(CallOutcome& outcome, const char* errorName = nullptr,
                const std::string& errorMessage = {});
    static int OnReply(sd_bus_message* reply, void* pending, sd_bus_error* error) noexcept;

    // Signal handlers, on the loop thread.
    void OnObjectManagerSignal(sd_bus_message* message) noexcept;
    void OnPropertiesChanged(sd_bus_message* message) noexcept;
    void OnNameOwnerChanged(sd_bus_message* message) noexcept;
    void InterfacesAdded(const std::string& path, const Interfaces& interfaces);
    void InterfacesRemoved(const std::string& path, const std::vector<std::string>& interfaces);
    void DevicePropertiesChanged(const std::string& path, const Properties& changed,
                                 const std::vector<std::string>& invalidated);
    void ValueChanged(const std::string& path, const std::vector<uint8_t>& value);
    void BluezGone();

    // What a signal raises: events to post and objects to release once the lock is given up (an
    // object's last release runs its destructor, which takes the lock).
    struct Outbox {
        std::vector<std::shared_ptr<void>> keep;
        std::vector<std::function<void()>> events;
    };
    void Flush(Outbox& outbox);
    // With mutex_ held.
    void DeviceGone(const std::string& path, Outbox& out);
    void UpdateDeviceObjects(const std::string& path, Outbox& out);
    void Advertise(const DeviceRecord& record, Outbox& out);
    // Every started watcher of the adapter (all of them for an empty one) stops, with error 1.
    void StopWatchers(const std::string& adapter, Outbox& out);
    void Seed(const ManagedObjects& objects);

    const Timeouts timeouts_;
    Counters& counters_;
    // The connection (sd-bus, whose objects are not thread-safe): opened by Open, then used and
    // closed by the loop thread alone; every other thread hands it work through Submit.
    sd_bus* connection_ = nullptr;
    int wakeFd_ = -1;  // an eventfd that ends the loop's poll
    std::mutex workMutex_;
    std::vector<std::function<void(sd_bus*)>> work_;
    bool loopEnded_ = false;  // guarded by workMutex_
    bool loopStarted_ = false;
    std::thread loop_;
    const std::shared_ptr<Interruption> interruption_;
    int64_t waker_ = 0;
    std::atomic<bool> alive_{true};
    std::atomic<bool> stopping_{false};

    DeliveryQueue delivery_;

    mutable std::mutex mutex_;
    std::condition_variable stateChanged_;
    std::map<std::string, bool> adapters_;  // path: powered
    std::map<std::string, DeviceRecord> devices_;
    std::map<std::string, int> discoveries_;  // adapter: started watchers
    std::map<BluezWatcher*, WatchEntry> watchers_;
    template <typename T>
    struct Entry {
        T* raw;
        std::weak_ptr<T> weak;
    };
    std::multimap<std::string, Entry<BluezDevice>> deviceObjects_;
    std::multimap<std::string, Entry<BluezCharacteristic>> characteristicObjects_;
    std::set<std::string> subscribed_;
    std::set<std::string> sessions_;
};

}  // namespace trovalin::ble::bluez
