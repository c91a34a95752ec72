/*
 * Talks to bluetoothd over one sd-bus connection and keeps a picture of its adapters and devices.
 * Once Open has started the loop thread, that thread alone uses the connection: it sends what
 * other threads queue with Submit and decodes answers and signals. Signal code changes the picture
 * under mutex_, collects events in an Outbox and lets Flush queue them after the lock is released;
 * the delivery thread then runs them in order, so handlers run without mutex_. Callers block in
 * WaitUntil on stateChanged_, which answers, changes of the picture and interruption wake. Stop
 * ends the loop first, then delivery.
 */
#include "bluez_bus.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <future>
#include <iterator>

#include "bluez_objects.h"
#include "bluez_text.h"
#include "text.h"

namespace trovalin::ble::bluez {

namespace {

constexpr char kObjectManagerInterface[] = "org.freedesktop.DBus.ObjectManager";
// The error name of a call that could not be sent, or whose answer did not decode.
constexpr char kFailedError[] = "org.freedesktop.DBus.Error.Failed";

// The Device1 properties that an advertisement or its scan response carries: a change of one of
// them is bluetoothd having heard the device again.
bool IsAdvertised(const std::string& property) {
    // Connected and ServicesResolved are not in the list, so a change of the link alone does not
    // count as an advertisement in DevicePropertiesChanged.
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

// "/org/bluez/hci0/dev_1" gives "/org/bluez/hci0". A path without a slash, or with its only slash
// at the front, gives "/".
std::string ParentPath(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The test for the slash keeps siblings apart: "/a/dev_10" begins with "/a/dev_1", but the next
// character is '0'. A path is not under itself; the size test ensures that and keeps the index in
// range.
bool IsUnder(const std::string& path, const std::string& parent) {
    return path.size() > parent.size() && path.compare(0, parent.size(), parent) == 0 &&
           path[parent.size()] == '/';
}

// Builds a record from a full set of properties. A missing Connected or ServicesResolved reads as
// false, while a missing Name or Address stays empty. The count of losses is not among the
// properties, so InterfacesAdded copies it from the record it replaces.
DeviceRecord RecordOf(const std::string& path, const Properties& properties) {
    DeviceRecord record;
    const auto adapter = PropertyOf<ObjectPath>(properties, "Adapter");
    // bluetoothd places a device directly below its adapter, so the parent path stands in when the
    // property is absent.
    record.adapter = adapter ? adapter->value : ParentPath(path);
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

// ---- Decoding, with sd-bus's message reader ----

void Check(int result, const char* what) {
    // sd-bus reports a failure as a negative errno, so -22 is handed to strerror as 22. Zero and
    // positive results pass: the readers use them to tell the end of an array from an entry.
    if (result < 0) {
        throw std::runtime_error(std::string(what) + ": " + std::strerror(-result));
    }
}

// Enters the next entry of the array being read; false at its end.
bool NextEntry(sd_bus_message* message, const char* contents) {
    // Each true result needs a matching exit_container once the entry is read; otherwise the next
    // call would look for an entry inside this one.
    const int result = sd_bus_message_enter_container(message, SD_BUS_TYPE_DICT_ENTRY, contents);
    Check(result, "reading a dictionary");
    return result > 0;
}

// The pointer leads into the message's own memory, so the text is copied out. Object paths are
// read the same way, with their own type code.
std::string ReadText(sd_bus_message* message, char type = SD_BUS_TYPE_STRING) {
    const char* text = nullptr;
    Check(sd_bus_message_read_basic(message, type, &text), "reading a string");
    return text != nullptr ? text : "";
}

std::vector<std::string> ReadTexts(sd_bus_message* message) {
    std::vector<std::string> texts;
    Check(sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "s"), "reading an array");
    for (;;) {
        const char* text = nullptr;
        const int result = sd_bus_message_read_basic(message, SD_BUS_TYPE_STRING, &text);
        Check(result, "reading an array");
        // Zero marks the end of the array. text is not set then, so this test has to come before
        // it is used.
        if (result == 0) {
            break;
        }
        texts.emplace_back(text);
    }
    Check(sd_bus_message_exit_container(message), "reading an array");
    return texts;
}

// A variant: the types the backend reads, anything else skipped.
Value ReadVariant(sd_bus_message* message) {
    char type = 0;
    const char* contents = nullptr;
    // Peeking does not move the reader. Entering a variant requires its exact content signature,
    // which also picks the branch below and tells skip what to pass over.
    Check(sd_bus_message_peek_type(message, &type, &contents), "reading a variant");
    if (type != SD_BUS_TYPE_VARIANT || contents == nullptr) {
        throw std::runtime_error("reading a variant: another type");
    }
    const std::string signature = contents;
    Check(sd_bus_message_enter_container(message, SD_BUS_TYPE_VARIANT, signature.c_str()),
          "reading a variant");
    // Stays default-constructed for a signature not handled below: the property's name still
    // reaches the map, without its content.
    Value value;
    if (signature == "b") {
        // sd-bus stores a boolean through a pointer to int, so a bool variable here would be too
        // small for the write.
        int flag = 0;
        Check(sd_bus_message_read_basic(message, SD_BUS_TYPE_BOOLEAN, &flag), "reading a boolean");
        value = flag != 0;
    } else if (signature == "s") {
        value = ReadText(message);
    } else if (signature == "o") {
        value = ObjectPath{ReadText(message, SD_BUS_TYPE_OBJECT_PATH)};
    } else if (signature == "ay") {
        const void* data = nullptr;
        size_t size = 0;
        Check(sd_bus_message_read_array(message, SD_BUS_TYPE_BYTE, &data, &size), "reading bytes");
        const auto* bytes = static_cast<const uint8_t*>(data);
        // The bytes belong to the message and are copied. The pointer range is built only when
        // there are bytes, as data need not point anywhere for an empty array.
        value = size == 0 ? std::vector<uint8_t>() : std::vector<uint8_t>(bytes, bytes + size);
    } else {
        // The content has to be consumed even when unwanted, as exit_container fails on a variant
        // that has not been read to its end.
        Check(sd_bus_message_skip(message, signature.c_str()), "skipping a variant");
    }
    Check(sd_bus_message_exit_container(message), "reading a variant");
    return value;
}

// a{sv}
Properties ReadProperties(sd_bus_message* message) {
    Properties properties;
    Check(sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "{sv}"), "reading properties");
    while (NextEntry(message, "sv")) {
        // Name and value are read into locals first: as arguments of emplace the two reads could
        // run in either order, and the message can only be read front to back.
        std::string name = ReadText(message);
        Value value = ReadVariant(message);
        properties.emplace(std::move(name), std::move(value));
        Check(sd_bus_message_exit_container(message), "reading properties");
    }
    Check(sd_bus_message_exit_container(message), "reading properties");
    return properties;
}

// a{sa{sv}}
Interfaces ReadInterfaces(sd_bus_message* message) {
    Interfaces interfaces;
    Check(sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "{sa{sv}}"),
          "reading interfaces");
    while (NextEntry(message, "sa{sv}")) {
        std::string name = ReadText(message);
        Properties properties = ReadProperties(message);
        interfaces.emplace(std::move(name), std::move(properties));
        Check(sd_bus_message_exit_container(message), "reading interfaces");
    }
    Check(sd_bus_message_exit_container(message), "reading interfaces");
    return interfaces;
}

// a{oa{sa{sv}}}
ManagedObjects ReadManagedObjects(sd_bus_message* message) {
    ManagedObjects objects;
    Check(sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "{oa{sa{sv}}}"),
          "reading objects");
    while (NextEntry(message, "oa{sa{sv}}")) {
        std::string path = ReadText(message, SD_BUS_TYPE_OBJECT_PATH);
        Interfaces interfaces = ReadInterfaces(message);
        objects.emplace(std::move(path), std::move(interfaces));
        Check(sd_bus_message_exit_container(message), "reading objects");
    }
    Check(sd_bus_message_exit_container(message), "reading objects");
    return objects;
}

// Uses the same clock and unit as sd_bus_get_timeout, whose deadline is an absolute time;
// PollTimeout subtracts one from the other.
uint64_t MonotonicMicroseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

// How long the loop's poll may wait for sd-bus's next deadline (CLOCK_MONOTONIC, microseconds;
// UINT64_MAX: none), in milliseconds, -1 for ever.
int PollTimeout(uint64_t until) {
    if (until == UINT64_MAX) {
        return -1;
    }
    const uint64_t now = MonotonicMicroseconds();
    // Handles a deadline already passed, for which the unsigned subtraction below would wrap to a
    // huge wait.
    if (until <= now) {
        return 0;
    }
    // Rounds up, so that poll does not return just before the deadline and spin: 1 µs left gives 1
    // ms, 1000 µs gives 1 ms and 1001 µs gives 2 ms. The cap keeps the value within int.
    return static_cast<int>(std::min<uint64_t>((until - now + 999) / 1000, INT_MAX));
}

void JoinOrDetach(std::thread& thread) {
    // Covers a thread that was never started, because Open failed early, and a second call of
    // Stop.
    if (!thread.joinable()) {
        return;
    }
    // Stop may run on one of the bus's own threads, for instance when a handler drops the last
    // reference. A thread cannot join itself: join would throw, and in the noexcept Stop that ends
    // the process.
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
}

}  // namespace

// The pointer leads into the given map and is valid only as long as that map is neither changed
// nor destroyed. Null means the object does not have the interface.
const Properties* InterfaceOf(const Interfaces& interfaces, const char* name) {
    const auto it = interfaces.find(name);
    return it == interfaces.end() ? nullptr : &it->second;
}

// Takes the first powered adapter in the map's own order. The result is empty when there is no
// adapter or none has its power on.
std::string PoweredAdapter(const ManagedObjects& objects) {
    for (const auto& [path, interfaces] : objects) {
        const Properties* adapter = InterfaceOf(interfaces, kAdapterInterface);
        if (adapter != nullptr && PropertyOf<bool>(*adapter, "Powered").value_or(false)) {
            return path;
        }
    }
    return {};
}

// Bus::Call also uses NoReply when the connection ended under a waiting call, so that case counts
// as a time-out here too.
bool IsTimeout(const BusError& error) {
    const std::string& name = error.name();
    return name == "org.freedesktop.DBus.Error.NoReply" ||
           name == "org.freedesktop.DBus.Error.Timeout" ||
           name == "org.freedesktop.DBus.Error.TimedOut";
}

// ---- Interruption ----

void Interruption::Interrupt() noexcept {
    // The lock is held while the wakers run, and Bus's waker takes the bus's mutex_. The order is
    // therefore this lock first, then the bus's: AddWaker and RemoveWaker must not be called with
    // the bus's mutex_ held.
    std::lock_guard lock(mutex_);
    // Set before the wakers run, so that a wait they wake finds the flag when it tests its
    // condition again.
    interrupted_.store(true);
    for (const auto& entry : wakers_) {
        // A waker that throws must neither keep the others from running nor leave this noexcept
        // function.
        try {
            entry.second();
        } catch (...) {
        }
    }
}

// Only clears the flag and wakes nobody; waits started from now on block again.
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

// Waits for an Interrupt in progress. Once this returns the callback cannot run any more, so what
// it captured may be destroyed; Bus::Stop relies on that for its raw pointer.
void Interruption::RemoveWaker(int64_t id) noexcept {
    std::lock_guard lock(mutex_);
    wakers_.erase(id);
}

void Interruption::Blocked(const std::string& what) {
    // A mutex of its own is needed: WaitUntil calls this with the bus's mutex_ held, whereas
    // Interrupt holds the other lock here while its waker takes the bus's. Sharing one lock would
    // let the two block each other for ever.
    std::lock_guard lock(blockedMutex_);
    blocked_.insert(what);
}

void Interruption::Unblocked(const std::string& what) {
    std::lock_guard lock(blockedMutex_);
    // Erases through the iterator, so a call takes away at most one entry, matching the one that
    // Blocked added.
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

// RunDelivery recognises this code and does not count it as an error that escaped a handler.
[[noreturn]] void ThrowAborted() {
    throw PlatformError(kErrorAborted, "the wait was interrupted");
}

}  // namespace

// ---- Bus ----

Bus::Bus(const Options& options, Counters& counters, std::shared_ptr<Interruption> interruption)
    : timeouts_(options.timeouts), counters_(counters), interruption_(std::move(interruption)) {}

// The lock must hold mutex_, under which done is evaluated. The result is what done says at the
// end, so a condition that came true counts even if an interruption came too. False means the
// deadline or an interruption; callers that need to know which ask interruption_ afterwards.
template <typename Done>
bool Bus::WaitUntil(std::unique_lock<std::mutex>& lock,
                    std::chrono::steady_clock::time_point deadline, const char* what, Done done) {
    // A wait that would not block returns before its label is entered, so IsBlocked does not
    // report it.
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

// Subscribes before it asks for the objects, so that one appearing in between is announced by a
// signal and not missed. A failure to connect, subscribe or make the eventfd throws PlatformError,
// and the destructor then releases what was opened.
std::shared_ptr<Bus> Bus::Open(const Options& options, Counters& counters,
                               std::shared_ptr<Interruption> interruption) {
    auto bus = std::make_shared<Bus>(options, counters, std::move(interruption));
    // The threads and callbacks get a plain pointer. A shared one held by the bus's own threads
    // would keep the bus alive for ever; instead Stop, which the destructor calls, ends them.
    Bus* const raw = bus.get();
    const auto fail = [](const char* what, int error) {
        const std::string text = std::string(what) + ": " + std::strerror(-error);
        throw PlatformError(kErrorFail, text.c_str());
    };
    // Until the loop thread starts, the connection is this thread's: it is opened and subscribed
    // here, and from then on used by the loop alone (its start orders the two).
    int result = 0;
    if (options.busAddress.empty()) {
        result = sd_bus_open_system(&bus->connection_);
    } else {
        result = sd_bus_new(&bus->connection_);
        if (result >= 0) {
            result = sd_bus_set_address(bus->connection_, options.busAddress.c_str());
        }
        if (result >= 0) {
            // Makes sd-bus behave as a client of a message bus, greeting the daemon and getting a
            // unique name, and not as one end of a direct peer connection.
            result = sd_bus_set_bus_client(bus->connection_, 1);
        }
        if (result >= 0) {
            result = sd_bus_start(bus->connection_);
        }
    }
    if (result < 0) {
        fail("cannot connect to the bus", result);
    }
    // The subscriptions below are the only calls awaited on this thread: they wait no longer
    // than any other call.
    sd_bus_set_method_call_timeout(
        bus->connection_,
        static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(bus->timeouts_.call).count()));
    // The rules name bluetoothd's well-known name: the bus daemon matches it against whoever owns
    // the name when the signal is sent, so a restarted bluetoothd is heard too.
    struct Subscription {
        const char* rule;
        // A plain C function pointer, so the lambdas below capture nothing and receive the Bus as
        // userdata.
        sd_bus_message_handler_t handler;
    };
    const Subscription subscriptions[] = {
        {"type='signal',sender='org.bluez',path='/',"
         "interface='org.freedesktop.DBus.ObjectManager'",
         [](sd_bus_message* message, void* self, sd_bus_error*) {
             static_cast<Bus*>(self)->OnObjectManagerSignal(message);
             return 0;
         }},
        {"type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',"
         "member='PropertiesChanged',path_namespace='/org/bluez'",
         [](sd_bus_message* message, void* self, sd_bus_error*) {
             static_cast<Bus*>(self)->OnPropertiesChanged(message);
             return 0;
         }},
        {"type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
         "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.bluez'",
         [](sd_bus_message* message, void* self, sd_bus_error*) {
             static_cast<Bus*>(self)->OnNameOwnerChanged(message);
             return 0;
         }},
    };
    for (const Subscription& subscription : subscriptions) {
        // A floating slot: the match lives as long as the connection.
        result = sd_bus_add_match(bus->connection_, nullptr, subscription.rule,
                                  subscription.handler, raw);
        if (result < 0) {
            fail("cannot subscribe to bluetoothd's signals", result);
        }
    }
    // Non-blocking, so that neither the write in Wake nor the read in the loop can hang.
    bus->wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (bus->wakeFd_ < 0) {
        // errno is positive, while fail expects the negative form that sd-bus returns.
        fail("eventfd", -errno);
    }
    // Every wait of the bus ends when the backend is interrupted, until the bus stops.
    bus->waker_ = bus->interruption_->AddWaker([raw] {
        // Taking the mutex closes a gap: a waiter that has just tested the flag but is not yet
        // asleep still holds it, so the notification cannot fall between the two and be lost.
        std::lock_guard lock(raw->mutex_);
        raw->stateChanged_.notify_all();
    });
    bus->delivery_ = std::thread(&Bus::RunDelivery, raw);
    // From here on RunLoop closes the connection and the destructor leaves it alone.
    bus->loopStarted_ = true;
    bus->loop_ = std::thread(&Bus::RunLoop, raw);
    // Calls are answered through the loop, in order with the signals.
    try {
        // Called for its side effect, the filling of the picture by Seed; the returned objects are
        // not needed. An interruption is a PlatformError too and does not make Open fail.
        bus->GetManagedObjects();
    } catch (const PlatformError&) {
        // bluetoothd is not there (yet): its objects arrive with its signals.
    }
    return bus;
}

Bus::~Bus() {
    // Stop may have run before; a second pass finds no waker and no thread left to join.
    Stop();
    if (!loopStarted_ && connection_ != nullptr) {
        sd_bus_flush_close_unref(connection_);  // Open failed before the loop took it
    }
    // Closed last, because the loop polls this descriptor and Wake writes to it.
    if (wakeFd_ >= 0) {
        close(wakeFd_);
    }
}

// The order counts. stopping_ is set before Wake, so the loop sees it when poll returns; the loop
// is joined before the queue closes, so its signals post nothing more afterwards. Events still
// queued are dropped and do not run.
void Bus::Stop() noexcept {
    stopping_.store(true);
    if (waker_ != 0) {
        // Has to happen without mutex_, as it may wait for an Interrupt whose waker is about to
        // take that mutex.
        interruption_->RemoveWaker(waker_);
        waker_ = 0;
    }
    {
        std::lock_guard lock(mutex_);
        // Changed under mutex_, so that a waiter between testing its condition and falling asleep
        // cannot miss the notification below.
        alive_.store(false);
    }
    stateChanged_.notify_all();
    Wake();
    JoinOrDetach(loop_);
    {
        std::lock_guard lock(queueMutex_);
        queueClosed_ = true;
    }
    queueChanged_.notify_all();
    JoinOrDetach(delivery_);
    // Declared outside the locked block, so the events are destroyed after queueMutex_ is
    // released: one may hold the last reference to a watcher or device.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(queueMutex_);
        dropped.swap(queue_);
    }
}

bool Bus::Alive() const {
    return alive_.load();
}

// The work runs on the loop thread, in the order submitted. The test of loopEnded_ and the push
// share one lock, so accepted work is taken by the loop, at the latest in its final swap; it is
// dropped unrun only if the connection broke. False means the work was not taken.
bool Bus::Submit(std::function<void(sd_bus*)> work) {
    {
        std::lock_guard lock(workMutex_);
        if (loopEnded_) {
            return false;
        }
        work_.push_back(std::move(work));
    }
    Wake();
    return true;
}

void Bus::Wake() noexcept {
    // Negative when eventfd failed in Open, in which case there is no loop to wake.
    if (wakeFd_ >= 0) {
        const uint64_t one = 1;
        if (write(wakeFd_, &one, sizeof one) < 0) {
            // Already signalled as far as it can count: the loop wakes all the same.
        }
    }
}

// Leaves in two ways: stopping_ asks for an orderly end, while broken marks a connection that
// failed by itself. Either way loopEnded_ makes Submit refuse more work before the connection is
// closed here.
void Bus::RunLoop() noexcept {
    sd_bus* const bus = connection_;
    bool broken = false;
    std::vector<std::function<void(sd_bus*)>> work;
    while (!stopping_.load()) {
        // What was read is dispatched first (signals and answers, in the order they came, a batch
        // at a time so that a flood of signals does not hold calls back), then what other threads
        // handed over is done; then the loop waits for the connection, for sd-bus's next time-out
        // or for more work.
        constexpr int kBatch = 64;
        int result = 0;
        int processed = 0;
        // Signal handlers and OnReply run inside sd_bus_process. With 100 steps waiting, the first
        // round does 64 and leaves with result above zero, runs the queued work and goes round
        // without polling; the next round does the other 36.
        do {
            result = sd_bus_process(bus, nullptr);
        } while (result > 0 && ++processed < kBatch && !stopping_.load());
        if (result < 0) {
            broken = true;  // the connection ended, once sd-bus had failed its pending calls
            break;
        }
        {
            // Swapped out so that the items run without workMutex_: other threads can go on
            // submitting, and an item may submit work itself.
            std::lock_guard lock(workMutex_);
            work.swap(work_);
        }
        // Goes round again before polling: sd-bus may hold messages already read from the socket,
        // for which poll would not wake, and the items may have given it something to do.
        if (!work.empty() || result > 0) {
            for (auto& item : work) {
                // An exception from one item must not skip the others or leave this noexcept
                // function.
                try {
                    item(bus);
                } catch (...) {
                }
            }
            work.clear();
            continue;
        }
        if (stopping_.load()) {
            break;
        }
        // Asked afresh in every round, since the events to wait for and the nearest deadline
        // change with the messages queued and the calls pending.
        const int events = sd_bus_get_events(bus);
        uint64_t until = UINT64_MAX;
        if (events < 0 || sd_bus_get_timeout(bus, &until) < 0) {
            broken = true;
            break;
        }
        pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(events), 0}, {wakeFd_, POLLIN, 0}};
        // EINTR only means that a process signal arrived. revents then still holds its initial
        // zeros, so nothing is read and the loop goes round again.
        if (poll(fds, 2, PollTimeout(until)) < 0 && errno != EINTR) {
            broken = true;
            break;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            uint64_t count = 0;
            // Reading resets the counter, so several Wake calls cost one round; left unread, the
            // descriptor would make poll return at once every time. Submit queues its work before
            // it wakes the loop, so the next round's swap finds it.
            if (read(wakeFd_, &count, sizeof count) < 0) {
                // Nothing to clear.
            }
        }
    }
    {
        // The flag and the last swap share one lock: work is either in this swap or refused by
        // Submit, and cannot be left lying in work_.
        std::lock_guard lock(workMutex_);
        loopEnded_ = true;
        work.swap(work_);
    }
    if (!broken) {
        // What was handed over before the end is sent (calls that give things up), and written
        // out below before the connection closes.
        for (auto& item : work) {
            try {
                item(bus);
            } catch (...) {
            }
        }
    }
    work.clear();
    sd_bus_flush_close_unref(bus);
    if (!stopping_.load()) {
        // The bus is gone, and bluetoothd with it as far as this connection can tell.
        {
            std::lock_guard lock(mutex_);
            // Set before BluezGone, whose Flush notifies the waiters even when there are no
            // events; calls waiting for an answer then see that the connection is dead.
            alive_.store(false);
        }
        BluezGone();
    }
}

void Bus::RunDelivery() noexcept {
    // Lets Fence recognise that it is being called from inside a handler.
    deliveryThread_.store(std::this_thread::get_id());
    std::unique_lock lock(queueMutex_);
    for (;;) {
        queueChanged_.wait(lock, [&] { return queueClosed_ || !queue_.empty(); });
        // Tested before the queue's content, so closing wins over events still waiting.
        if (queueClosed_) {
            return;
        }
        // Moved out and run without the lock, so that a handler can post, or wait for a Call,
        // while the loop goes on queueing events.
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
        // Destroyed before the lock is taken again: its captures may be the last references to
        // their objects, whose destructors should not run under queueMutex_.
        event = nullptr;
        lock.lock();
    }
}

// Events run one at a time, in the order posted. After Stop has closed the queue an event is
// dropped, which WaitUntilIdle notices by its broken promise.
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

// Posts a marker and waits until it runs. As the queue keeps its order, the events posted before
// it have finished by then. False means the time ran out or the wait was interrupted.
bool Bus::Fence(std::chrono::milliseconds timeout) {
    // Inside a handler the marker could not run until that handler returned, so waiting here would
    // only use up the timeout.
    if (std::this_thread::get_id() == deliveryThread_.load()) {
        return true;
    }
    // Shared with the marker, which may still run after this function has timed out and its locals
    // are gone.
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

// Repeats until a marker finds nothing queued behind it. If event A posts B while the first marker
// waits, that marker sees B and reports false; the second one runs after B and reports true. Call
// it from outside the delivery thread, where the marker could not run.
bool Bus::WaitUntilIdle(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto idle = std::make_shared<std::promise<bool>>();
        std::future<bool> future = idle->get_future();
        Post([idle, this] {
            std::lock_guard lock(queueMutex_);
            // The marker was taken off the queue before it ran, so it does not count itself.
            idle->set_value(queue_.empty());
        });
        // This wait does not use stateChanged_, so Interrupt does not end it; the marker's answer,
        // its loss or the deadline does.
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

// Call it with mutex_ released. It notifies even without events, because the picture may have
// changed for a WaitForDevice. The references in keep stay with the outbox and go when the
// caller's scope ends, outside the lock.
void Bus::Flush(Outbox& outbox) {
    for (std::function<void()>& event : outbox.events) {
        Post(std::move(event));
    }
    outbox.events.clear();
    stateChanged_.notify_all();
}

// ---- Calls ----

// Guarded by mutex_. The error is kept as text, and the exception made on the caller's thread: a
// copied std::runtime_error would share its text with the loop thread's.
struct Bus::CallOutcome {
    bool done = false;
    bool failed = false;
    std::string errorName;
    std::string errorMessage;
};

// A call awaiting its answer in sd-bus, freed with its slot (answered, timed out, or the
// connection closed).
struct Bus::PendingCall {
    Bus* bus;
    // Shared because the caller may have given up, with its wait interrupted, before the answer
    // arrives.
    std::shared_ptr<CallOutcome> outcome;
    MessageReader read;
};

// Not for the loop thread, which has to bring the answer, nor for a caller holding mutex_. write
// and read run on the loop thread, and read may still run after an interrupted Call has thrown, so
// what they capture must outlive the call. An error answer throws BusError; shutdown and
// interruption throw PlatformError.
void Bus::Call(const std::string& path, const char* interface, const char* method,
               std::chrono::milliseconds timeout, MessageWriter write, MessageReader read) {
    if (stopping_.load()) {
        throw PlatformError(kErrorClosed, "the Bluetooth backend has been shut down");
    }
    if (interruption_->Interrupted()) {
        ThrowAborted();
    }
    // Sent by the loop, then awaited here: the answer comes through the loop, in order with the
    // signals, and the wait can be interrupted. sd-bus's own time-out answers the call.
    auto outcome = std::make_shared<CallOutcome>();
    // At least 1 µs, because sd-bus takes 0 to mean its default time-out.
    const auto microseconds = std::max<int64_t>(
        1, std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
    // The path is copied, but interface and method are captured as bare pointers, so they must be
    // string literals or otherwise outlive the work.
    Submit([this, outcome, path, interface, method, microseconds, write = std::move(write),
            read = std::move(read)](sd_bus* bus) {
        sd_bus_message* call = nullptr;
        std::string failure;
        int result = sd_bus_message_new_method_call(bus, &call, kBluezService, path.c_str(),
                                                    interface, method);
        if (result >= 0 && write) {
            try {
                write(call);
            } catch (const std::exception& error) {
                // Only leads to the failure branch below; the text reported is the exception's
                // own.
                result = -EINVAL;
                failure = error.what();
            }
        }
        if (result >= 0) {
            // Held by unique_ptr until the slot's destroy callback is set. If the call cannot be
            // sent it is freed here, and after release() the slot frees it.
            auto pending = std::make_unique<PendingCall>(PendingCall{this, outcome, read});
            sd_bus_slot* slot = nullptr;
            result = sd_bus_call_async(bus, &slot, call, &Bus::OnReply, pending.get(),
                                       static_cast<uint64_t>(microseconds));
            if (result >= 0) {
                sd_bus_slot_set_destroy_callback(
                    slot, [](void* userdata) { delete static_cast<PendingCall*>(userdata); });
                pending.release();
                // Owned by the connection from now on: an abandoned call's answer is still
                // received, and dropped.
                sd_bus_slot_set_floating(slot, 1);
                // The slot was made floating first; without that, dropping this reference would
                // cancel the call.
                sd_bus_slot_unref(slot);
            }
        }
        // Accepts null, so a message that could not be created needs no case of its own. sd-bus
        // keeps its own reference to one it is sending.
        sd_bus_message_unref(call);
        if (result < 0) {
            // No answer will come for a call that was not sent, so the loop answers it here and
            // the caller does not wait out the timeout.
            Finish(*outcome, kFailedError, failure.empty() ? std::strerror(-result) : failure);
        }
    });
    std::unique_lock lock(mutex_);
    // The call's own time-out answers it; the margin only covers a loop that has died.
    WaitUntil(lock, std::chrono::steady_clock::now() + timeout + std::chrono::seconds(1), method,
              [&] { return outcome->done || !alive_.load(); });
    // An answer that has arrived is used even if an interruption came with it. Otherwise the wait
    // was interrupted, the connection ended or the margin ran out; the last two are both reported
    // as NoReply, which IsTimeout accepts.
    if (!outcome->done) {
        lock.unlock();
        if (interruption_->Interrupted()) {
            ThrowAborted();  // the call stays with bluetoothd, its answer unawaited
        }
        throw BusError("org.freedesktop.DBus.Error.NoReply",
                       "no answer: the connection to the bus ended");
    }
    if (outcome->failed) {
        throw BusError(outcome->errorName, outcome->errorMessage);
    }
}

// Runs inside sd_bus_process, without mutex_. A time-out arrives here as an error reply as well.
// read stores its result before Finish sets done under the mutex, so the waiting thread sees the
// complete result.
int Bus::OnReply(sd_bus_message* reply, void* userdata, sd_bus_error*) noexcept {
    auto* pending = static_cast<PendingCall*>(userdata);
    try {
        if (const sd_bus_error* failure = sd_bus_message_get_error(reply)) {
            pending->bus->Finish(*pending->outcome,
                                 failure->name != nullptr ? failure->name : kFailedError,
                                 failure->message != nullptr ? failure->message : "");
            return 0;
        }
        if (pending->read) {
            pending->read(reply);
        }
    } catch (const std::exception& failure) {
        // An answer that does not decode becomes a failed call, so the caller gets an error and
        // does not wait on.
        pending->bus->Finish(*pending->outcome, kFailedError, failure.what());
        return 0;
    }
    pending->bus->Finish(*pending->outcome);
    return 0;
}

void Bus::Finish(CallOutcome& outcome, const char* errorName, const std::string& errorMessage) {
    std::lock_guard lock(mutex_);
    // A null errorName means success. done is set last, and all under mutex_, so a waiter that
    // sees it finds the error text in place.
    outcome.failed = errorName != nullptr;
    if (outcome.failed) {
        outcome.errorName = errorName;
        outcome.errorMessage = errorMessage;
    }
    outcome.done = true;
    stateChanged_.notify_all();
}

// Normally waits for the answer and ignores its outcome. After an interruption Call would throw
// before sending anything, so the request goes out through Send with no wait.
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
    // The condition is never true, so the wait ends by the deadline or by Interrupt; the test
    // below tells them apart and throws for the second.
    WaitUntil(lock, std::chrono::steady_clock::now() + duration, "pause", [] { return false; });
    if (interruption_->Interrupted()) {
        lock.unlock();
        ThrowAborted();
    }
}

// Queues the call and returns without waiting; failures are ignored. As in Call, interface and
// method must outlive the queued work, while the path is copied.
void Bus::Send(const std::string& path, const char* interface, const char* method) noexcept {
    try {
        if (stopping_.load()) {
            return;
        }
        Submit([path, interface, method](sd_bus* bus) {
            sd_bus_message* call = nullptr;
            if (sd_bus_message_new_method_call(bus, &call, kBluezService, path.c_str(), interface,
                                               method) >= 0) {
                // Tells bluetoothd not to answer, as nothing here would receive the reply.
                sd_bus_message_set_expect_reply(call, 0);
                sd_bus_send(bus, call, nullptr);
            }
            sd_bus_message_unref(call);
        });
    } catch (...) {
    }
}

ManagedObjects Bus::GetManagedObjects() {
    // On the heap and shared with the reader: if the wait is interrupted, the answer may still be
    // decoded after this function has left.
    auto objects = std::make_shared<ManagedObjects>();
    try {
        Call("/", kObjectManagerInterface, "GetManagedObjects", timeouts_.call, {},
             [objects](sd_bus_message* reply) { *objects = ReadManagedObjects(reply); });
    } catch (const BusError& error) {
        throw PlatformError(kErrorFail, error.what());
    }
    Seed(*objects);
    // Call has returned normally, so the reader is done with the object and its content can be
    // moved out.
    return std::move(*objects);
}

// Adds only what the picture does not have. The answer is applied on the caller's thread, perhaps
// after later signals: if it said Connected false and a signal has since stored a record with
// true, try_emplace leaves that record alone.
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
    // Returns a copy, which the caller can read without the lock while signals go on changing the
    // record.
    std::lock_guard lock(mutex_);
    const auto it = devices_.find(path);
    if (it == devices_.end()) {
        return std::nullopt;
    }
    return it->second;
}

// done is called under mutex_, with null when the device has no record; it must not call methods
// that take that mutex, nor keep the pointer. False means the time ran out or the connection
// ended; an interruption throws.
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
    // A condition that holds is reported even after an interruption, and a dead connection gives
    // false, not an abort.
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
        // Counts the users of discovery on each adapter, and only the first sends the calls. With
        // two watchers the count goes 1, 2 and the second returns here; on the way back 2 to 1
        // sends nothing and 1 to 0 sends StopDiscovery. The lock ends with this block because Call
        // takes it too.
        if (discoveries_[adapter]++ > 0) {
            return;
        }
    }
    auto undo = [&] {
        std::lock_guard lock(mutex_);
        // Looked up again, since the adapter or bluetoothd may have gone during the call and taken
        // the entry along; then there is nothing to take back.
        const auto it = discoveries_.find(adapter);
        if (it != discoveries_.end() && it->second > 0) {
            --it->second;
        }
    };
    try {
        // Without DuplicateData, bluetoothd reports a device's unchanged advertising data once
        // only; the documentation's default of true is not what the code does.
        Call(adapter, kAdapterInterface, "SetDiscoveryFilter", timeouts_.call,
             [](sd_bus_message* call) {
                 // The 2 is the number of dictionary entries that follow. A boolean is passed as
                 // an int, here 1, as sd-bus expects for "b".
                 Check(sd_bus_message_append(call, "a{sv}", 2, "Transport", "s", "le",
                                             "DuplicateData", "b", 1),
                       "writing the discovery filter");
             });
        try {
            Call(adapter, kAdapterInterface, "StartDiscovery", timeouts_.call);
        } catch (const BusError& error) {
            // InProgress: this connection's discovery session is already running.
            if (error.name() != "org.bluez.Error.InProgress") {
                throw;
            }
        }
    } catch (const BusError& error) {
        undo();
        throw PlatformError(kErrorFail, error.what());
    } catch (...) {
        // Interruption and shutdown also take the count back, but keep their own error code for
        // the caller.
        undo();
        throw;
    }
}

void Bus::EndDiscovery(const std::string& adapter, bool wait) noexcept {
    {
        std::lock_guard lock(mutex_);
        const auto it = discoveries_.find(adapter);
        // The decrement comes last, so it happens only for an entry above zero and the count
        // cannot wrap. A count still above zero means that other watchers need the scan.
        if (it == discoveries_.end() || it->second == 0 || --it->second > 0) {
            return;
        }
    }
    if (!wait) {
        // Only queues the request, so this path does not wait for bluetoothd.
        Send(adapter, kAdapterInterface, "StopDiscovery");
        return;
    }
    // Discovery ends with the adapter, bluetoothd or this connection anyway.
    GiveUp(adapter, kAdapterInterface, "StopDiscovery", timeouts_.call);
}

void Bus::Watch(const std::shared_ptr<WatcherImpl>& watcher, const std::string& adapter) {
    std::lock_guard lock(mutex_);
    // Keyed by address and held weakly: registration does not keep the watcher alive, and
    // registering it again replaces its adapter.
    watchers_[watcher.get()] = WatchEntry{watcher, adapter};
}

// Raises received events for devices that are already connected, which need not advertise and so
// might not be heard by the scan. Only devices of the watcher's own adapter with a readable
// address count. A watcher no longer registered gets nothing.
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
                heard.emplace_back(platform::Utf8ToUtf16(record.name.value_or(std::string())),
                                   *record.address);
            }
        }
        if (!heard.empty()) {
            // One queued event carries the whole list, so other events cannot come between its
            // devices. The handlers are taken now, not when the event runs.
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

// Whoever erases the entry raises the stopped event, so it comes once even if StopWatchers got
// there first; then this returns false and leaves adapter untouched. On true, adapter names the
// one whose discovery the caller may end.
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
        // Moved to the outbox because this may be the last reference: it is then released when out
        // goes, after mutex_.
        out.keep.push_back(std::move(live));
        watchers_.erase(it);
    }
    Flush(out);
    return true;
}

bool Bus::Watching(const WatcherImpl* watcher) const {
    std::lock_guard lock(mutex_);
    // The map's key is a pointer to non-const; the cast serves the lookup and nothing is changed
    // through it.
    return watchers_.count(const_cast<WatcherImpl*>(watcher)) != 0;
}

// ---- Objects ----

void Bus::AddDevice(const std::shared_ptr<DeviceImpl>& device) {
    std::lock_guard lock(mutex_);
    const auto record = devices_.find(device->path());
    // Copying the state and entering the object happen under one lock, so a change cannot slip
    // between them: it is either in the record already or reaches the object through
    // UpdateDeviceObjects.
    device->connected.store(record != devices_.end() && record->second.connected);
    if (record != devices_.end()) {
        device->SetName(record->second.name);
    }
    deviceObjects_.emplace(device->path(), Entry<DeviceImpl>{device.get(), device});
}

bool Bus::RemoveDevice(DeviceImpl* device) {
    // Declared before the lock and so destroyed after it: a reference taken below may turn out to
    // be the last, and the object must not be destroyed under mutex_.
    std::vector<std::shared_ptr<void>> keep;
    std::lock_guard lock(mutex_);
    bool otherOpen = false;
    auto [begin, end] = deviceObjects_.equal_range(device->path());
    for (auto it = begin; it != end;) {
        // Compared by raw pointer, since the weak reference can no longer be locked once the
        // object is being destroyed.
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
    // True when no other open object uses this device, so the caller can tell that it was the
    // last.
    return !otherOpen;
}

bool Bus::OtherOpenDevice(const DeviceImpl* device) const {
    // As in RemoveDevice, outlives the lock so that no object is destroyed under it, including on
    // the early return.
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
    // Several objects may share a path and each has its own entry. The raw pointer identifies it
    // for removal; the weak one is used to reach it.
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

// ValueChanged passes on values only for paths in this set. A lost link empties it for the device,
// so a new connection has to subscribe again.
void Bus::SetSubscribed(const std::string& characteristic, bool subscribed) {
    std::lock_guard lock(mutex_);
    if (subscribed) {
        subscribed_.insert(characteristic);
    } else {
        subscribed_.erase(characteristic);
    }
}

// Unlike subscribed_, this set survives a lost link: it is cleared when the characteristic, its
// device or bluetoothd goes, or by a call with open false.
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

void Bus::OnObjectManagerSignal(sd_bus_message* message) noexcept {
    try {
        const char* const name = sd_bus_message_get_member(message);
        const std::string member = name != nullptr ? name : "";
        // One match covers the whole interface, so the two signals are told apart here; other
        // members are ignored.
        if (member == "InterfacesAdded") {
            const std::string path = ReadText(message, SD_BUS_TYPE_OBJECT_PATH);
            const Interfaces interfaces = ReadInterfaces(message);
            InterfacesAdded(path, interfaces);
        } else if (member == "InterfacesRemoved") {
            const std::string path = ReadText(message, SD_BUS_TYPE_OBJECT_PATH);
            const std::vector<std::string> interfaces = ReadTexts(message);
            InterfacesRemoved(path, interfaces);
        }
    } catch (...) {
        // A signal that does not decode is dropped.
    }
}

void Bus::OnPropertiesChanged(sd_bus_message* message) noexcept {
    try {
        // All three arguments are read before anything is applied, so a message that fails to
        // decode part way leaves the picture unchanged.
        const std::string interface = ReadText(message);
        const Properties changed = ReadProperties(message);
        const std::vector<std::string> invalidated = ReadTexts(message);
        const char* const object = sd_bus_message_get_path(message);
        const std::string path = object != nullptr ? object : "";
        if (interface == kDeviceInterface) {
            DevicePropertiesChanged(path, changed, invalidated);
        } else if (interface == kCharacteristicInterface) {
            if (auto value = PropertyOf<std::vector<uint8_t>>(changed, "Value")) {
                ValueChanged(path, std::move(*value));
            }
        } else if (interface == kAdapterInterface) {
            const auto powered = PropertyOf<bool>(changed, "Powered");
            // Changes of other adapter properties do not concern the picture.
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

void Bus::OnNameOwnerChanged(sd_bus_message* message) noexcept {
    try {
        const std::string name = ReadText(message);
        const std::string oldOwner = ReadText(message);
        // A former owner means that a running bluetoothd left or was replaced, so what it told is
        // void. An empty one means it has just started: there is nothing to clear, and its objects
        // come by signals.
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
                // RecordOf starts a new count; carrying the old one over keeps it from falling
                // back when a known device is announced again.
                record.losses = old->second.losses;
            }
            // Stored before the next two calls, since UpdateDeviceObjects looks the record up in
            // devices_. A device being announced also counts as having been heard.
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
            // The paths are collected first because DeviceGone erases from devices_, which would
            // invalidate this iteration.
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

// The signal carries only what changed, so the record is patched field by field and the rest stays
// as it was.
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
            // An invalidated property has changed without its new value being sent, so the old
            // name must not be kept.
            record.name.reset();
        }
        if (const auto connected = PropertyOf<bool>(changed, "Connected")) {
            // Only a step from connected to not connected counts as a loss: a first false raises
            // losses from 0 to 1, a repeated false leaves it at 1.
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
        // Comes after the reset above, so a value in the same message has the last word.
        if (const auto resolved = PropertyOf<bool>(changed, "ServicesResolved")) {
            record.servicesResolved = *resolved;
        }
        // Done before Advertise, so that a status change is queued ahead of the advertisement that
        // came with it.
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
        // The match in Open covers every object below /org/bluez, so values can arrive for
        // characteristics this program has not subscribed to; they are dropped.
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
            // Each object on the path gets an event with its own copy of the value. closed() is
            // tested again when the event runs, as the device may be closed while it waits in the
            // queue.
            out.events.push_back(
                [characteristic, handlers = characteristic->valueHandlers.Snapshot(), value, this] {
                    if (characteristic->device().closed()) {
                        return;  // closed since the notification
                    }
                    ValueArgs args(value);
                    InvokeAll(counters_, handlers,
                              static_cast<GattCharacteristic&>(*characteristic), args);
                });
        }
    }
    Flush(out);
}

// Runs on the loop thread, when bluetoothd loses its name or the connection ends. The records are
// cleared first, so that UpdateDeviceObjects finds none and reports every open object that was
// connected as disconnected.
void Bus::BluezGone() {
    Outbox out;
    {
        std::lock_guard lock(mutex_);
        devices_.clear();
        adapters_.clear();
        subscribed_.clear();
        sessions_.clear();
        discoveries_.clear();
        // An empty adapter name stands for all adapters.
        StopWatchers({}, out);
        std::vector<std::string> paths;
        for (const auto& entry : deviceObjects_) {
            // Entries with the same path lie side by side, so comparing with the last one
            // collected is enough: A, A, B gives A, B. UpdateDeviceObjects handles all the objects
            // of a path in one call.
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

// Needs mutex_ held. The record goes first, because UpdateDeviceObjects takes a missing record to
// mean disconnected.
void Bus::DeviceGone(const std::string& path, Outbox& out) {
    devices_.erase(path);
    auto under = [&](const std::string& characteristic) { return IsUnder(characteristic, path); };
    std::erase_if(subscribed_, under);
    std::erase_if(sessions_, under);
    UpdateDeviceObjects(path, out);
}

// Needs mutex_ held. Brings the open objects of a path in line with its record and adds a status
// event for those whose state changed; no record counts as not connected.
void Bus::UpdateDeviceObjects(const std::string& path, Outbox& out) {
    const auto record = devices_.find(path);
    const bool connected = record != devices_.end() && record->second.connected;
    auto [begin, end] = deviceObjects_.equal_range(path);
    for (auto it = begin; it != end; ++it) {
        std::shared_ptr<DeviceImpl> device = it->second.weak.lock();
        if (!device) {
            continue;
        }
        // Keeps the object alive until the caller's outbox goes, so its destructor cannot run here
        // under mutex_.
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
            // Closed since the change: a closed object raises no more events.
            if (!device->closed()) {
                InvokeAll(counters_, handlers, static_cast<BluetoothLEDevice&>(*device));
            }
        });
    }
}

// Needs mutex_ held. Name and address are copied into the event, as the record may change before
// it runs. A device without a name is reported with an empty one.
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
                              name = platform::Utf8ToUtf16(record.name.value_or(std::string())),
                              address = *record.address, this] {
            ReceivedArgs args(name, address);
            InvokeAll(counters_, handlers, static_cast<AdvertisementWatcher&>(*watcher), args);
        });
    }
}

// Needs mutex_ held. Removes the watchers of one adapter, or of all for an empty name, and queues
// their stopped events; a later Unwatch then finds no entry and raises no second one.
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
    // The counts are dropped without a StopDiscovery, since the discovery has already ended with
    // its adapter or bluetoothd. The next BeginDiscovery starts from zero and sends its calls
    // again.
    if (adapter.empty()) {
        discoveries_.clear();
    } else {
        discoveries_.erase(adapter);
    }
}

}  // namespace trovalin::ble::bluez
