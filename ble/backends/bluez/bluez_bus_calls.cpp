#include "ble/backends/bluez/bluez_bus_internal.h"

#include <algorithm>
#include <cstring>

namespace trovalin::ble::bluez {

namespace {

constexpr char kObjectManagerInterface[] = "org.freedesktop.DBus.ObjectManager";
// The error name of a call that could not be sent, or whose answer did not decode.
constexpr char kFailedError[] = "org.freedesktop.DBus.Error.Failed";

}  // namespace

bool IsTimeout(const BusError& error) {
    const std::string& name = error.name();
    return name == "org.freedesktop.DBus.Error.NoReply" ||
           name == "org.freedesktop.DBus.Error.Timeout" ||
           name == "org.freedesktop.DBus.Error.TimedOut";
}

[[noreturn]] void ThrowAborted() {
    throw PlatformError(kErrorAborted, "the wait was interrupted");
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
    std::shared_ptr<CallOutcome> outcome;
    MessageReader read;
};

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
            result = sd_bus_call_async(bus, &slot, call, &Bus::OnReply, pending.get(),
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
        pending->bus->Finish(*pending->outcome, kFailedError, failure.what());
        return 0;
    }
    pending->bus->Finish(*pending->outcome);
    return 0;
}

void Bus::Finish(CallOutcome& outcome, const char* errorName, const std::string& errorMessage) {
    std::lock_guard lock(mutex_);
    outcome.failed = errorName != nullptr;
    if (outcome.failed) {
        outcome.errorName = errorName;
        outcome.errorMessage = errorMessage;
    }
    outcome.done = true;
    stateChanged_.notify_all();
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

ManagedObjects Bus::GetManagedObjects() {
    auto objects = std::make_shared<ManagedObjects>();
    try {
        Call("/", kObjectManagerInterface, "GetManagedObjects", timeouts_.call, {},
             [objects](sd_bus_message* reply) { *objects = ReadManagedObjects(reply); });
    } catch (const BusError& error) {
        throw PlatformError(kErrorFail, error.what());
    }
    Seed(*objects);
    return std::move(*objects);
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

}  // namespace trovalin::ble::bluez
