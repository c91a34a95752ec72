#include "ble/backends/bluez/bluez_bus_internal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace trovalin::ble::bluez {

namespace {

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

// ---- Bus ----

Bus::Bus(const Options& options, Counters& counters, std::shared_ptr<Interruption> interruption)
    : timeouts_(options.timeouts), counters_(counters), interruption_(std::move(interruption)) {}

std::shared_ptr<Bus> Bus::Open(const Options& options, Counters& counters,
                               std::shared_ptr<Interruption> interruption) {
    auto bus = std::make_shared<Bus>(options, counters, std::move(interruption));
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
    bus->wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (bus->wakeFd_ < 0) {
        fail("eventfd", -errno);
    }
    // Every wait of the bus ends when the backend is interrupted, until the bus stops.
    bus->waker_ = bus->interruption_->AddWaker([raw] {
        std::lock_guard lock(raw->mutex_);
        raw->stateChanged_.notify_all();
    });
    bus->loopStarted_ = true;
    bus->loop_ = std::thread(&Bus::RunLoop, raw);
    // Calls are answered through the loop, in order with the signals.
    try {
        bus->GetManagedObjects();
    } catch (const PlatformError&) {
        // bluetoothd is not there (yet): its objects arrive with its signals.
    }
    return bus;
}

Bus::~Bus() {
    Stop();
    if (!loopStarted_ && connection_ != nullptr) {
        sd_bus_flush_close_unref(connection_);  // Open failed before the loop took it
    }
    if (wakeFd_ >= 0) {
        close(wakeFd_);
    }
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
    Wake();
    JoinOrDetach(loop_);
    delivery_.Close();
}

bool Bus::Alive() const {
    return alive_.load();
}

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
    if (wakeFd_ >= 0) {
        const uint64_t one = 1;
        if (write(wakeFd_, &one, sizeof one) < 0) {
            // Already signalled as far as it can count: the loop wakes all the same.
        }
    }
}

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
        BluezGone();
    }
}

}  // namespace trovalin::ble::bluez
