#include "ble/backends/bluez/bluez_connection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "ble/backends/bluez/bluez_decode.h"

namespace trovalin::ble::bluez {

namespace {

// The error name of a call that could not be sent, or whose answer did not decode.
constexpr char kFailedError[] = "org.freedesktop.DBus.Error.Failed";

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
    if (until <= now) {
        return 0;
    }
    return static_cast<int>(std::min<uint64_t>((until - now + 999) / 1000, INT_MAX));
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

BluezConnection::BluezConnection(const Timeouts& timeouts,
                                 std::shared_ptr<BluezInterruption> interruption)
    : timeouts_(timeouts), interruption_(std::move(interruption)) {}

void BluezConnection::Open(const std::string& busAddress, Signals signals) {
    signals_ = std::move(signals);
    const auto fail = [](const char* what, int error) {
        const std::string text = std::string(what) + ": " + std::strerror(-error);
        throw PlatformError(kErrorFail, text.c_str());
    };
    // Until the loop thread starts, the connection is this thread's: it is opened and subscribed
    // here, and from then on used by the loop alone (its start orders the two).
    int result = 0;
    if (busAddress.empty()) {
        result = sd_bus_open_system(&connection_);
    } else {
        result = sd_bus_new(&connection_);
        if (result >= 0) {
            result = sd_bus_set_address(connection_, busAddress.c_str());
        }
        if (result >= 0) {
            result = sd_bus_set_bus_client(connection_, 1);
        }
        if (result >= 0) {
            result = sd_bus_start(connection_);
        }
    }
    if (result < 0) {
        fail("cannot connect to the bus", result);
    }
    // The subscriptions below are the only calls awaited on this thread: they wait no longer
    // than any other call.
    sd_bus_set_method_call_timeout(
        connection_,
        static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(timeouts_.call).count()));
    // The rules name bluetoothd's well-known name: the bus daemon matches it against whoever owns
    // the name when the signal is sent, so a restarted bluetoothd is heard too.
    struct Subscription {
        const char* rule;
        sd_bus_message_handler_t handler;
    };
    const Subscription subscriptions[] = {
        {"type='signal',sender='org.bluez',path='/',"
         "interface='org.freedesktop.DBus.ObjectManager'",
         [](sd_bus_message* message, void* self, sd_bus_error*) {
             static_cast<BluezConnection*>(self)->signals_.objectManager(message);
             return 0;
         }},
        {"type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',"
         "member='PropertiesChanged',path_namespace='/org/bluez'",
         [](sd_bus_message* message, void* self, sd_bus_error*) {
             static_cast<BluezConnection*>(self)->signals_.propertiesChanged(message);
             return 0;
         }},
        {"type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
         "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.bluez'",
         [](sd_bus_message* message, void* self, sd_bus_error*) {
             static_cast<BluezConnection*>(self)->signals_.nameOwnerChanged(message);
             return 0;
         }},
    };
    for (const Subscription& subscription : subscriptions) {
        // A floating slot: the match lives as long as the connection.
        result =
            sd_bus_add_match(connection_, nullptr, subscription.rule, subscription.handler, this);
        if (result < 0) {
            fail("cannot subscribe to bluetoothd's signals", result);
        }
    }
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        fail("eventfd", -errno);
    }
    // Every wait on the bus's lock ends when the backend is interrupted, until the bus stops.
    waker_ = interruption_->AddWaker([this] {
        std::lock_guard lock(mutex_);
        stateChanged_.notify_all();
    });
    loopStarted_ = true;
    loop_ = std::thread(&BluezConnection::RunLoop, this);
}

BluezConnection::~BluezConnection() {
    Stop();
    if (!loopStarted_ && connection_ != nullptr) {
        sd_bus_flush_close_unref(connection_);  // Open failed before the loop took it
    }
    if (wakeFd_ >= 0) {
        close(wakeFd_);
    }
}

void BluezConnection::Stop() noexcept {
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
    Wake();
    JoinOrDetach(loop_);
}

bool BluezConnection::Submit(std::function<void(sd_bus*)> work) {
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

void BluezConnection::Wake() noexcept {
    if (wakeFd_ >= 0) {
        const uint64_t one = 1;
        if (write(wakeFd_, &one, sizeof one) < 0) {
            // Already signalled as far as it can count: the loop wakes all the same.
        }
    }
}

void BluezConnection::RunLoop() noexcept {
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
        do {
            result = sd_bus_process(bus, nullptr);
        } while (result > 0 && ++processed < kBatch && !stopping_.load());
        if (result < 0) {
            broken = true;  // the connection ended, once sd-bus had failed its pending calls
            break;
        }
        {
            std::lock_guard lock(workMutex_);
            work.swap(work_);
        }
        if (!work.empty() || result > 0) {
            for (auto& item : work) {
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
        const int events = sd_bus_get_events(bus);
        uint64_t until = UINT64_MAX;
        if (events < 0 || sd_bus_get_timeout(bus, &until) < 0) {
            broken = true;
            break;
        }
        pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(events), 0}, {wakeFd_, POLLIN, 0}};
        if (poll(fds, 2, PollTimeout(until)) < 0 && errno != EINTR) {
            broken = true;
            break;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            uint64_t count = 0;
            if (read(wakeFd_, &count, sizeof count) < 0) {
                // Nothing to clear.
            }
        }
    }
    {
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
            alive_.store(false);
        }
        signals_.lost();
    }
}

// ---- Calls ----

bool IsTimeout(const BusError& error) {
    const std::string& name = error.name();
    return name == "org.freedesktop.DBus.Error.NoReply" ||
           name == "org.freedesktop.DBus.Error.Timeout" ||
           name == "org.freedesktop.DBus.Error.TimedOut";
}

[[noreturn]] void ThrowAborted() {
    throw PlatformError(kErrorAborted, "the wait was interrupted");
}

// Guarded by mutex_. The error is kept as text, and the exception made on the caller's thread: a
// copied std::runtime_error would share its text with the loop thread's.
struct BluezConnection::CallOutcome {
    bool done = false;
    bool failed = false;
    std::string errorName;
    std::string errorMessage;
};

// A call awaiting its answer in sd-bus, freed with its slot (answered, timed out, or the
// connection closed).
struct BluezConnection::PendingCall {
    BluezConnection* connection;
    std::shared_ptr<CallOutcome> outcome;
    MessageReader read;
};

void BluezConnection::Call(const std::string& path, const char* interface, const char* method,
                           std::chrono::milliseconds timeout, MessageWriter write,
                           MessageReader read) {
    if (stopping_.load()) {
        throw PlatformError(kErrorClosed, "the Bluetooth backend has been shut down");
    }
    if (interruption_->Interrupted()) {
        ThrowAborted();
    }
    // Sent by the loop, then awaited here: the answer comes through the loop, in order with the
    // signals, and the wait can be interrupted. sd-bus's own time-out answers the call.
    auto outcome = std::make_shared<CallOutcome>();
    const auto microseconds = std::max<int64_t>(
        1, std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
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
                result = -EINVAL;
                failure = error.what();
            }
        }
        if (result >= 0) {
            auto pending = std::make_unique<PendingCall>(PendingCall{this, outcome, read});
            sd_bus_slot* slot = nullptr;
            result = sd_bus_call_async(bus, &slot, call, &BluezConnection::OnReply, pending.get(),
                                       static_cast<uint64_t>(microseconds));
            if (result >= 0) {
                sd_bus_slot_set_destroy_callback(
                    slot, [](void* userdata) { delete static_cast<PendingCall*>(userdata); });
                // Owned by the connection from now on (the destroy callback deletes it): an
                // abandoned call's answer is still received, and dropped.
                static_cast<void>(pending.release());
                sd_bus_slot_set_floating(slot, 1);
                sd_bus_slot_unref(slot);
            }
        }
        sd_bus_message_unref(call);
        if (result < 0) {
            Finish(*outcome, kFailedError, failure.empty() ? std::strerror(-result) : failure);
        }
    });
    std::unique_lock lock(mutex_);
    // The call's own time-out answers it; the margin only covers a loop that has died.
    WaitUntil(lock, std::chrono::steady_clock::now() + timeout + std::chrono::seconds(1), method,
              [&] { return outcome->done || !alive_.load(); });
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

int BluezConnection::OnReply(sd_bus_message* reply, void* userdata, sd_bus_error*) noexcept {
    auto* pending = static_cast<PendingCall*>(userdata);
    try {
        if (const sd_bus_error* failure = sd_bus_message_get_error(reply)) {
            pending->connection->Finish(*pending->outcome,
                                        failure->name != nullptr ? failure->name : kFailedError,
                                        failure->message != nullptr ? failure->message : "");
            return 0;
        }
        if (pending->read) {
            pending->read(reply);
        }
    } catch (const std::exception& failure) {
        pending->connection->Finish(*pending->outcome, kFailedError, failure.what());
        return 0;
    }
    pending->connection->Finish(*pending->outcome);
    return 0;
}

void BluezConnection::Finish(CallOutcome& outcome, const char* errorName,
                             const std::string& errorMessage) {
    std::lock_guard lock(mutex_);
    outcome.failed = errorName != nullptr;
    if (outcome.failed) {
        outcome.errorName = errorName;
        outcome.errorMessage = errorMessage;
    }
    outcome.done = true;
    stateChanged_.notify_all();
}

void BluezConnection::GiveUp(const std::string& path, const char* interface, const char* method,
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

void BluezConnection::Pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    WaitUntil(lock, std::chrono::steady_clock::now() + duration, "pause", [] { return false; });
    if (interruption_->Interrupted()) {
        lock.unlock();
        ThrowAborted();
    }
}

void BluezConnection::Send(const std::string& path, const char* interface,
                           const char* method) noexcept {
    try {
        if (stopping_.load()) {
            return;
        }
        Submit([path, interface, method](sd_bus* bus) {
            sd_bus_message* call = nullptr;
            if (sd_bus_message_new_method_call(bus, &call, kBluezService, path.c_str(), interface,
                                               method) >= 0) {
                sd_bus_message_set_expect_reply(call, 0);
                sd_bus_send(bus, call, nullptr);
            }
            sd_bus_message_unref(call);
        });
    } catch (...) {
    }
}

}  // namespace trovalin::ble::bluez
