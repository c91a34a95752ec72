#include "driver/session/ble_session_thread.h"

#include <string>

#include "ble/accessory/accessory_protocol.h"
#include "driver/driver_log.h"
#include "driver/driver_state.h"
#include "driver/session/ble_connection_status.h"
#include "driver/session/ble_discovery.h"
#include "driver/session/ble_notification.h"
#include "platform/text.h"

namespace trovalin {

bool CaughtInterruptedWait() noexcept {
    try {
        throw;
    } catch (const ble::PlatformError& error) {
        return error.code() == ble::kErrorAborted && !bleRunning.load();
    } catch (...) {
        return false;
    }
}

std::string GuidText(const ble::Guid& guid) {
    return platform::Utf16ToUtf8(platform::FormatGuid(guid));
}

BleSessionThread::BleSessionThread(ble::BluetoothLE& bluetooth, BleSessionPacer& pacer)
    : bluetooth_(bluetooth), pacer_(pacer), shared(std::make_shared<BleSessionShared>()) {}

void BleSessionThread::Run() noexcept {
    // Waits may block again: an Interrupt left from an earlier Deactivate ends here. Deactivate
    // stores bleRunning false before it interrupts, so an Interrupt that this Resume undid shows
    // as bleRunning false right after it, and is put back for the start-up's waits; one that
    // comes later ends them itself.
    try {
        bluetooth_.Resume();
        if (!bleRunning.load()) {
            bluetooth_.Interrupt();
        }
    } catch (...) {
    }
    DriverLog(log_text::kTrovalinRunning);
    try {
        pacer_.SessionStarted(
            std::shared_ptr<const std::atomic<BleSessionState>>(shared, &shared->sessionState));
        bool ready = StartUp();
        // The flag is checked once before the first pass and after every pass, never during one.
        while (bleRunning.load()) {
            pacer_.SleepOnePass();
            try {
                if (!ready) {
                    ready = StartUp();
                }
                if (ready) {
                    Pass();
                }
            } catch (...) {
                LogUnexpectedError("BleSession");
            }
        }
    } catch (...) {
        LogUnexpectedError("BleSession");
    }
    Exit();
}

// The start-up after the first line: the apartment, then the watcher with its two handlers. A call
// that throws ends this try: the failure is logged the first time and the start-up is tried again
// on the next pass, so that a Bluetooth stack that comes up later is still found. The watcher's
// registrations are made once, when the start-up succeeds.
bool BleSessionThread::StartUp() {
    if (!inApartment_) {
        try {
            bluetooth_.EnterApartment();
            inApartment_ = true;
        } catch (...) {
            // A wait cut short by Interrupt is no failure of the platform: the thread is ending.
            if (!apartmentFailureLogged_ && !CaughtInterruptedWait()) {
                apartmentFailureLogged_ = true;
                DriverLog(log_text::kApartmentFailed);
            }
            return false;
        }
    }
    try {
        watcher = bluetooth_.CreateAdvertisementWatcher();
        watcher->SetScanningMode(ble::BluetoothLEScanningMode::Active);
        shared->targetAddress.store(0);
        targetDevice = nullptr;
        targetCharacteristic = nullptr;
        shared->sessionState.store(BleSessionState::StartScan);
        receivedToken_ = watcher->AddReceived(MakeAdvertisementHandler(shared, watcher));
        stoppedToken_ = watcher->AddStopped(MakeWatcherStoppedHandler(shared));
        return true;
    } catch (...) {
        // Give the half-made watcher up, handlers first.
        if (watcher && receivedToken_) {
            try {
                watcher->RemoveReceived(*receivedToken_);
            } catch (...) {
            }
        }
        receivedToken_.reset();
        stoppedToken_.reset();
        watcher = nullptr;
        if (!watcherFailureLogged_ && !CaughtInterruptedWait()) {
            watcherFailureLogged_ = true;
            DriverLog(log_text::kWatcherCreateFailed);
        }
        return false;
    }
}

void BleSessionThread::Pass() {
    // Acquire: the address the advertisement handler stored before TargetFound is visible below.
    const BleSessionState state = shared->sessionState.load();
    if (state == BleSessionState::StartScan && scanStarted_) {
        // Back from Scanning without a reset: the platform ended the scan (the watcher-stopped
        // handler moved the session back). Stopped before any pass saw it scanning, it belongs to
        // a run of failures that is logged once.
        if (!scanHeld_) {
            startFailing_ = true;
        }
    }
    scanStarted_ = false;
    if (state != BleSessionState::StartScan) {
        startFailing_ = false;
    }
    switch (state) {
        case BleSessionState::StartScan:
            StartWatcher();
            break;
        case BleSessionState::TargetFound:
            ConnectToTarget();
            break;
        case BleSessionState::ConnectionLost:
            DriverLog(log_text::kConnectionLost);
            ResetSession();
            break;
        case BleSessionState::Scanning:
            scanStarted_ = true;
            scanHeld_ = true;
            break;
        case BleSessionState::Subscribed:
            break;
    }
}

void BleSessionThread::StartWatcher() {
    // A scan that keeps failing (a Start that throws, or a watcher that the platform stops at
    // once) is logged once and then retried quietly on every pass.
    if (!startFailing_) {
        DriverLog(log_text::kWatcherStarting);
    }
    // From here on, a stop that the advertisement handler did not ask for is the platform's.
    shared->stopRequested.store(false);
    // Scanning is stored before Start, so that a platform that stops the watcher at once (the
    // radio is off) finds the session scanning and sends it back to StartScan. It only replaces
    // the StartScan read above: a handler's store made meanwhile stands, and is acted on next.
    BleSessionState expected = BleSessionState::StartScan;
    if (!shared->sessionState.compare_exchange_strong(expected, BleSessionState::Scanning)) {
        return;
    }
    try {
        watcher->Start();
    } catch (...) {
        // Still StartScan for the next pass, unless the state moved on meanwhile.
        expected = BleSessionState::Scanning;
        shared->sessionState.compare_exchange_strong(expected, BleSessionState::StartScan);
        if (CaughtInterruptedWait()) {
            return;  // the thread is ending
        }
        if (!startFailing_) {
            startFailing_ = true;
            DriverLog(log_text::kWatcherStartFailed);
        }
        return;
    }
    scanStarted_ = true;
    scanHeld_ = false;
}

void BleSessionThread::ResetSession() noexcept {
    if (targetDevice) {
        try {
            targetDevice->Close();
        } catch (...) {
            DriverLog(log_text::kTargetCloseFailed);
        }
        targetDevice = nullptr;
    }
    shared->targetAddress.store(0);
    targetCharacteristic = nullptr;
    shared->sessionState.store(BleSessionState::StartScan);
}

// The thread's end. The handlers are shut out first, so that nothing they do can overlap the
// release of the session. Then every registration is taken off and the watcher and the device are
// ended, as the platform may keep these objects (and so the handlers) alive after the thread has
// let them go.
void BleSessionThread::Exit() noexcept {
    shared->gate.Close();
    if (watcher) {
        try {
            if (receivedToken_) {
                watcher->RemoveReceived(*receivedToken_);
            }
        } catch (...) {
        }
        try {
            if (stoppedToken_) {
                watcher->RemoveStopped(*stoppedToken_);
            }
        } catch (...) {
        }
        try {
            watcher->Stop();
        } catch (...) {
        }
    }
    for (const Registration& registration : registrations_) {
        try {
            registration.revoke();
        } catch (...) {
        }
    }
    registrations_.clear();
    if (targetDevice) {
        try {
            targetDevice->Close();
        } catch (...) {
        }
    }
    targetCharacteristic = nullptr;
    targetDevice = nullptr;
    watcher = nullptr;
}

// ---- ConnectToTarget: from the address the advertisement handler found to a subscribed
// notification characteristic, or to a logged failure and a reset.

template <typename T>
void BleSessionThread::Remember(const std::shared_ptr<T>& object, ble::EventToken token,
                                void (T::*remove)(ble::EventToken)) {
    std::erase_if(registrations_,
                  [](const Registration& registration) { return registration.object.expired(); });
    std::weak_ptr<T> weak = object;
    registrations_.push_back({weak, [weak, token, remove] {
                                  if (auto live = weak.lock()) {
                                      ((*live).*remove)(token);
                                  }
                              }});
}

void BleSessionThread::ConnectToTarget() {
    try {
        AttemptConnection();
    } catch (...) {
        // A platform call failed with an error rather than a status: treated like any other failed
        // attempt, so the session scans again. A wait that Interrupt ended is the thread being
        // stopped in the middle of the attempt, not a failure of the device or the platform.
        if (CaughtInterruptedWait()) {
            DriverLog(log_text::kConnectionAbandoned);
        } else {
            DriverLog(log_text::kConnectionFailed);
        }
        ResetSession();
    }
}

void BleSessionThread::AttemptConnection() {
    using ble::GattCommunicationStatus;

    const uint64_t address = shared->targetAddress.load();
    if (address == 0) {
        DriverLog(log_text::kTargetAddressInvalid);
        ResetSession();
        return;
    }
    const std::string addressText = std::to_string(address);
    DriverLog(log_text::kConnecting, addressText);

    // A device held from an earlier attempt (a late TargetFound while subscribed) is released here
    // without being closed.
    targetDevice = bluetooth_.FromBluetoothAddress(address);
    if (!targetDevice) {
        DriverLog(log_text::kConnectFailed, addressText);
        ResetSession();
        return;
    }
    Remember(targetDevice,
             targetDevice->AddConnectionStatusChanged(MakeConnectionStatusHandler(shared)),
             &ble::BluetoothLEDevice::RemoveConnectionStatusChanged);

    const ble::GattDeviceServicesResult services = targetDevice->GetGattServices();
    if (services.status != GattCommunicationStatus::Success) {
        DriverLog(log_text::kServicesFailed);
        ResetSession();
        return;
    }

    bool subscribed = false;
    const std::size_t serviceCount = services.services.size();
    for (std::size_t i = 0; i < serviceCount; ++i) {
        const std::shared_ptr<ble::GattDeviceService>& service = services.services[i];
        const ble::Guid serviceUuid = service->Uuid();
        if (serviceUuid != accessory::kServiceUuid) {
            continue;
        }
        const std::string serviceText = GuidText(serviceUuid);
        DriverLog(log_text::kFoundService, serviceText);

        const ble::GattCharacteristicsResult characteristics = service->GetCharacteristics();
        if (characteristics.status != GattCommunicationStatus::Success) {
            DriverLog(log_text::kCharacteristicsFailed, serviceText);
            break;  // later services are not examined
        }
        const std::size_t characteristicCount = characteristics.characteristics.size();
        for (std::size_t j = 0; j < characteristicCount; ++j) {
            const std::shared_ptr<ble::GattCharacteristic>& characteristic =
                characteristics.characteristics[j];
            const ble::Guid characteristicUuid = characteristic->Uuid();
            if (characteristicUuid != accessory::kCharacteristicUuid) {
                continue;
            }
            targetCharacteristic = characteristic;
            const std::string characteristicText = GuidText(characteristicUuid);
            DriverLog(log_text::kSubscribing, characteristicText);
            // The handler is in place before the subscription, so the first notification finds it.
            Remember(characteristic,
                     characteristic->AddValueChanged(MakeValueChangedHandler(shared)),
                     &ble::GattCharacteristic::RemoveValueChanged);
            const GattCommunicationStatus status =
                characteristic->WriteClientCharacteristicConfigurationDescriptor(
                    ble::GattClientCharacteristicConfigurationDescriptorValue::Notify);
            if (status == GattCommunicationStatus::Success) {
                DriverLog(log_text::kSubscribed, characteristicText);
                subscribed = true;
            } else {
                DriverLog(log_text::kSubscribeFailed, characteristicText);
            }
        }
    }

    if (subscribed) {
        DriverLog(log_text::kDeviceConnected);
        // Subscribed only replaces the TargetFound this step started from: a ConnectionLost that
        // the connection-status handler stored during the attempt must stand.
        BleSessionState expected = BleSessionState::TargetFound;
        shared->sessionState.compare_exchange_strong(expected, BleSessionState::Subscribed);
    } else {
        DriverLog(log_text::kCharacteristicNotFound);
        ResetSession();
    }
}

}  // namespace trovalin
