/*
 * Shares one discovery session per adapter among its users and keeps the table of started
 * watchers. BeginDiscovery and EndDiscovery count users and talk to bluetoothd only when the first
 * arrives or the last leaves. Watch and Unwatch add and remove table entries, and ReportKnown
 * raises Received for devices already connected. Events are collected in an Outbox under mutex_
 * and posted by Flush after it is released.
 */
#include "ble/backends/bluez/bluez_bus_internal.h"

#include "ble/backends/bluez/bluez_objects.h"
#include "ble/backends/bluez/bluez_text.h"
#include "platform/text.h"

namespace trovalin::ble::bluez {

// ---- Discovery ----

void Bus::BeginDiscovery(const std::string& adapter) {
    {
        std::lock_guard lock(mutex_);
        // Two calls for one adapter make the count 2 but send one StartDiscovery; the first
        // EndDiscovery then only lowers it to 1, and the second sends StopDiscovery. The lock ends
        // before the calls below, since Call takes mutex_ itself.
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
             [](sd_bus_message* call) {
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
        // The count is taken back on every failure, so that the next BeginDiscovery sees 0 and
        // tries again. Only bluetoothd's errors are translated; an interruption or a shutdown
        // passes through with its own code.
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
        // The check for 0 keeps an unmatched call from driving the count below zero.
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

void Bus::Watch(const std::shared_ptr<BluezWatcher>& watcher, const std::string& adapter) {
    std::lock_guard lock(mutex_);
    // The entry does not keep the watcher alive: Unwatch has to lock it before use. Watching the
    // same object again replaces its adapter.
    watchers_[watcher.get()] = WatchEntry{watcher, adapter};
}

void Bus::ReportKnown(const std::shared_ptr<BluezWatcher>& watcher, const ManagedObjects& objects) {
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
            // Only connected devices on the watcher's own adapter qualify, and one without a
            // readable address is left out. A missing name is reported as empty text.
            if (record.adapter == entry->second.adapter && record.address && record.connected) {
                heard.emplace_back(platform::Utf8ToUtf16(record.name.value_or(std::string())),
                                   *record.address);
            }
        }
        if (!heard.empty()) {
            // All the devices go out as one queued event. Handlers are those registered at this
            // moment, and the captured share keeps the watcher alive until they have run.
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

bool Bus::Unwatch(BluezWatcher* watcher, std::string& adapter, bool raise) {
    Outbox out;
    {
        std::lock_guard lock(mutex_);
        const auto it = watchers_.find(watcher);
        // Whoever removes the entry gets true; a later call gets false, leaves adapter untouched
        // and raises nothing, so one Watch cannot lead to two Stopped events from here.
        if (it == watchers_.end()) {
            return false;
        }
        adapter = it->second.adapter;
        // Null when the watcher is already being destroyed: no Stopped is raised then, but the
        // entry still goes and the caller still learns the adapter.
        std::shared_ptr<BluezWatcher> live = it->second.watcher.lock();
        if (live && raise) {
            out.events.push_back([live, handlers = live->stopped.Snapshot(), this] {
                StoppedArgs args(0);
                InvokeAll(counters_, handlers, static_cast<AdvertisementWatcher&>(*live), args);
            });
        }
        // If this is the last share, the watcher is destroyed with the Outbox, after mutex_ has
        // been released, and not under the lock.
        out.keep.push_back(std::move(live));
        watchers_.erase(it);
    }
    Flush(out);
    return true;
}

bool Bus::Watching(const BluezWatcher* watcher) const {
    std::lock_guard lock(mutex_);
    return watchers_.count(const_cast<BluezWatcher*>(watcher)) != 0;
}

}  // namespace trovalin::ble::bluez
