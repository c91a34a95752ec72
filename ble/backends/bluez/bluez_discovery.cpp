/*
 * Counts the started watchers per adapter, so that the first one starts discovery and the last one
 * stops it, and turns device news into events for the watchers. Bus calls are made with the lock
 * given up, so the counts may change meanwhile and are looked up again afterwards. Events are
 * collected in an Outbox under the lock, with the handlers as they are at that moment, and run
 * later on the delivery thread. BeginDiscovery and EndDiscovery handle the count, Watch and
 * Unwatch the registration; StopWatchers drops both at once.
 */
#include "ble/backends/bluez/bluez_discovery.h"

#include "ble/backends/bluez/bluez_objects.h"
#include "platform/text.h"

namespace trovalin::ble::bluez {

void BluezDiscovery::BeginDiscovery(const std::string& adapter) {
    {
        const auto lock = connection_.Lock();
        // The first caller sees 0, leaves 1 and goes on to the bus calls; a second one sees 1,
        // leaves 2 and returns. Counting before the calls keeps two callers from both starting
        // discovery.
        if (discoveries_[adapter]++ > 0) {
            return;
        }
    }
    auto undo = [&] {
        const auto lock = connection_.Lock();
        const auto it = discoveries_.find(adapter);
        // StopWatchers or BluezGone may have erased the entry while the calls ran without the
        // lock; the tests keep a count from being created anew or falling below 0.
        if (it != discoveries_.end() && it->second > 0) {
            --it->second;
        }
    };
    try {
        // Without DuplicateData, bluetoothd reports a device's unchanged advertising data once
        // only; the documentation's default of true is not what the code does.
        connection_.Call(adapter, kAdapterInterface, "SetDiscoveryFilter",
                         connection_.timeouts().call, [](sd_bus_message* call) {
                             // The 2 is the number of dictionary entries; each follows as key,
                             // variant type and value. sd-bus takes a boolean argument as an int,
                             // hence 1.
                             Check(sd_bus_message_append(call, "a{sv}", 2, "Transport", "s", "le",
                                                         "DuplicateData", "b", 1),
                                   "writing the discovery filter");
                         });
        try {
            connection_.Call(adapter, kAdapterInterface, "StartDiscovery",
                             connection_.timeouts().call);
        } catch (const BusError& error) {
            // InProgress: this connection's discovery session is already running.
            if (error.name() != "org.bluez.Error.InProgress") {
                throw;
            }
        }
    } catch (const BusError& error) {
        undo();
        // Bus errors leave as PlatformError, which callers are promised. Other exceptions, handled
        // below, pass on unchanged.
        throw PlatformError(kErrorFail, error.what());
    } catch (...) {
        undo();
        throw;
    }
}

void BluezDiscovery::EndDiscovery(const std::string& adapter, bool wait) noexcept {
    {
        const auto lock = connection_.Lock();
        const auto it = discoveries_.find(adapter);
        // With two watchers the count goes from 2 to 1 and discovery goes on; the next call makes
        // it 0 and falls through to StopDiscovery. A missing or zero entry means there is nothing
        // to stop, as after StopWatchers has erased the adapter.
        if (it == discoveries_.end() || it->second == 0 || --it->second > 0) {
            return;
        }
    }
    if (!wait) {
        connection_.Send(adapter, kAdapterInterface, "StopDiscovery");
        return;
    }
    // Discovery ends with the adapter, bluetoothd or this connection anyway.
    connection_.GiveUp(adapter, kAdapterInterface, "StopDiscovery", connection_.timeouts().call);
}

void BluezDiscovery::Watch(const std::shared_ptr<BluezWatcher>& watcher,
                           const std::string& adapter) {
    const auto lock = connection_.Lock();
    // The entry holds a weak pointer, so registration does not keep a watcher alive; the raw
    // pointer serves as the key. Registering the same watcher again replaces its adapter.
    watchers_[watcher.get()] = WatchEntry{watcher, adapter};
}

void BluezDiscovery::ReportKnown(const std::shared_ptr<BluezWatcher>& watcher,
                                 const ManagedObjects& objects) {
    Outbox out;
    {
        const auto lock = connection_.Lock();
        const auto entry = watchers_.find(watcher.get());
        // The watcher may have been unregistered since the objects were fetched; then nothing is
        // reported.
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
            const DeviceRecord* known = cache_.Find(path);
            const DeviceRecord record = known != nullptr ? *known : RecordOf(path, *properties);
            if (record.adapter == entry->second.adapter && record.address && record.connected) {
                heard.emplace_back(platform::Utf8ToUtf16(record.name.value_or(std::string())),
                                   *record.address);
            }
        }
        if (!heard.empty()) {
            // One event carries all the devices heard. It owns the watcher, so the watcher lives
            // until its handlers have run.
            out.events.push_back(
                [watcher, handlers = watcher->received.Snapshot(), heard = std::move(heard), this] {
                    for (const ReceivedArgs& args : heard) {
                        InvokeAll(delivery_.counters(), handlers,
                                  static_cast<AdvertisementWatcher&>(*watcher), args);
                    }
                });
        }
    }
    delivery_.Flush(out);
}

bool BluezDiscovery::Unwatch(BluezWatcher* watcher, std::string& adapter, bool raise) {
    Outbox out;
    {
        const auto lock = connection_.Lock();
        const auto it = watchers_.find(watcher);
        if (it == watchers_.end()) {
            return false;
        }
        adapter = it->second.adapter;
        std::shared_ptr<BluezWatcher> live = it->second.watcher.lock();
        // lock() gives null once the watcher's last owner is gone; then no Stopped is raised, but
        // the entry is still removed and `adapter` is still filled in.
        if (live && raise) {
            out.events.push_back([live, handlers = live->stopped.Snapshot(), this] {
                StoppedArgs args(0);
                InvokeAll(delivery_.counters(), handlers, static_cast<AdvertisementWatcher&>(*live),
                          args);
            });
        }
        // Moved into the outbox because `live` ends inside the locked block, where letting go of a
        // last reference would run the destructor under the lock.
        out.keep.push_back(std::move(live));
        watchers_.erase(it);
    }
    delivery_.Flush(out);
    return true;
}

bool BluezDiscovery::Watching(const BluezWatcher* watcher) const {
    const auto lock = connection_.Lock();
    // The map's key type is a non-const pointer; the watcher itself is not touched.
    return watchers_.count(const_cast<BluezWatcher*>(watcher)) != 0;
}

// ---- With the lock held ----

void BluezDiscovery::Advertise(const DeviceRecord& record, Outbox& out) {
    if (!record.address) {
        return;  // a malformed address is never guessed at
    }
    for (auto& [raw, entry] : watchers_) {
        if (entry.adapter != record.adapter) {
            continue;
        }
        std::shared_ptr<BluezWatcher> watcher = entry.watcher.lock();
        if (!watcher) {
            continue;
        }
        out.keep.push_back(watcher);
        // Name and address are copied into the event, since the record may have changed or gone by
        // the time it runs. A device without a name is reported with an empty one.
        out.events.push_back([watcher, handlers = watcher->received.Snapshot(),
                              name = platform::Utf8ToUtf16(record.name.value_or(std::string())),
                              address = *record.address, this] {
            ReceivedArgs args(name, address);
            InvokeAll(delivery_.counters(), handlers, static_cast<AdvertisementWatcher&>(*watcher),
                      args);
        });
    }
}

void BluezDiscovery::StopWatchers(const std::string& adapter, Outbox& out) {
    for (auto it = watchers_.begin(); it != watchers_.end();) {
        if (!adapter.empty() && it->second.adapter != adapter) {
            ++it;
            continue;
        }
        if (std::shared_ptr<BluezWatcher> watcher = it->second.watcher.lock()) {
            out.keep.push_back(watcher);
            out.events.push_back([watcher, handlers = watcher->stopped.Snapshot(), this] {
                StoppedArgs args(1);
                InvokeAll(delivery_.counters(), handlers,
                          static_cast<AdvertisementWatcher&>(*watcher), args);
            });
        }
        // Erased whether or not the watcher still exists, and erase returns the next entry to
        // visit. A later Unwatch finds nothing and returns false, so Stopped is not raised twice.
        it = watchers_.erase(it);
    }
    if (adapter.empty()) {
        discoveries_.clear();
    } else {
        // Forgets the count as well: the watchers' later EndDiscovery calls send no StopDiscovery,
        // and the next BeginDiscovery starts again from 0.
        discoveries_.erase(adapter);
    }
}

void BluezDiscovery::BluezGone(Outbox& out) {
    discoveries_.clear();
    StopWatchers({}, out);
}

}  // namespace trovalin::ble::bluez
