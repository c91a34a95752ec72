// The radio's advertisement watcher: created stopped, started and stopped by the program, stopped
// by the radio when the stack goes away.
#pragma once

#include "sim/radio/radio_core.h"

#include <memory>
#include <mutex>
#include <utility>

namespace sim {

// Created lasts until the first Start; after that the status moves between Started and Stopped.
enum class WatcherStatus { Created, Started, Stopped };

// Holds a watcher's status and its two handler lists, all changed under the lock that RadioCore
// hands out through Mutex. Enter and After are called outside that lock. An exception between them
// leaves After uncalled.
class SimWatcher final : public ble::AdvertisementWatcher,
                         public std::enable_shared_from_this<SimWatcher> {
public:
    explicit SimWatcher(RadioCore& radio) : radio_(radio) {}

    void SetScanningMode(ble::BluetoothLEScanningMode mode) override {
        radio_.Enter(Operation::SetScanningMode);
        {
            std::lock_guard lock(radio_.Mutex());
            radio_.SetLastScanningMode(mode);
        }
        radio_.After(Operation::SetScanningMode);
    }
    ble::EventToken AddReceived(ble::ReceivedHandler handler) override {
        return Add(Operation::AddReceived, received, std::move(handler));
    }
    void RemoveReceived(ble::EventToken token) override {
        Remove(Operation::RemoveReceived, received, token);
    }
    ble::EventToken AddStopped(ble::StoppedHandler handler) override {
        return Add(Operation::AddStopped, stopped, std::move(handler));
    }
    void RemoveStopped(ble::EventToken token) override {
        Remove(Operation::RemoveStopped, stopped, token);
    }
    // Can be repeated: a running watcher stays as it is, and After still runs.
    void Start() override {
        radio_.Enter(Operation::Start);
        {
            std::lock_guard lock(radio_.Mutex());
            // Comes first so that a radio that is off leaves the status untouched.
            radio_.ThrowIfOff();
            if (status != WatcherStatus::Started) {
                // Set before advertising starts, while the lock still hides the change from other
                // threads.
                status = WatcherStatus::Started;
                radio_.StartAdvertising();
            }
        }
        radio_.After(Operation::Start);
    }
    void Stop() override {
        radio_.Enter(Operation::Stop);
        {
            std::lock_guard lock(radio_.Mutex());
            if (status == WatcherStatus::Started) {
                // Changing the status together with queuing the event means two Stop calls in a
                // row produce one stopped event.
                status = WatcherStatus::Stopped;
                // Passes an owning pointer, so the watcher must have been created through a
                // shared_ptr; 0 marks a stop the program asked for.
                radio_.RaiseStopped(shared_from_this(), 0);
            }
        }
        radio_.After(Operation::Stop);
    }

    // Guarded by the radio's lock.
    WatcherStatus status = WatcherStatus::Created;
    ble::HandlerList<ble::ReceivedHandler> received;
    ble::HandlerList<ble::StoppedHandler> stopped;

private:
    template <typename Handler>
    ble::EventToken Add(Operation op, ble::HandlerList<Handler>& list, Handler handler) {
        radio_.Enter(op);
        ble::EventToken token;
        {
            std::lock_guard lock(radio_.Mutex());
            // The handler is moved into the list under the lock, so adding cannot overlap with a
            // removal on another thread.
            token = list.Add(std::move(handler));
        }
        radio_.After(op);
        return token;
    }
    template <typename Handler>
    void Remove(Operation op, ble::HandlerList<Handler>& list, ble::EventToken token) {
        radio_.Enter(op);
        {
            std::lock_guard lock(radio_.Mutex());
            list.Remove(token);
        }
        radio_.After(op);
    }

    RadioCore& radio_;
};

}  // namespace sim
