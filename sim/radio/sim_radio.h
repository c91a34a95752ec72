// The simulated radio: a scriptable Bluetooth LE backend for the driver's BLE interface
// (ble/api/ble_api.h), with peripherals that advertise, connect, list their GATT tables and
// notify. It lives in a shared library of its own, so that everything in one process (the driver,
// the host program, a test) talks to the one radio of `Radio::Get()`.
//
// This is the reference behaviour for every other backend. In detail:
//
// Threads. The radio has one delivery thread of its own. It delivers every event and completes
// every blocking operation, one at a time and in the order they were raised, so a scripted
// scenario always runs the same way. Operations that do not block run on the caller's thread.
// The radio never holds its lock while it calls a handler or a test hook.
//
// Events. An event is raised by what causes it (an advertisement, Stop, a change of the link, a
// notification) and queued for delivery together with the handlers registered at that moment.
// Removing a handler afterwards does not take it out of an event already queued: as on Windows, a
// handler can be called after its Remove returned. A handler that throws loses its event; the radio
// counts it (EscapedHandlerErrors).
//
// Watcher. Created stopped. Start on a stopped watcher starts it; Start on a started one does
// nothing. Stop on a started watcher stops it and raises Stopped (error 0); on a stopped one it
// does nothing. Advertisements reach only started watchers (unless advertised with
// Delivery::EvenToStoppedWatchers, the platform's late delivery). Each advertisement of a
// peripheral raises one Received event per watcher, with the peripheral's name (empty when it has
// none) and address; there is no de-duplication.
//
// Devices. FromBluetoothAddress yields a new device object for a known peripheral whose
// `yieldsDevice` is true, else null; it does not connect. The peripheral's link is connected by the
// first GetGattServices, GetCharacteristics or successful descriptor write that needs it, and then
// every open device object of that peripheral raises ConnectionStatusChanged (Connected), before
// the operation completes. DropLink disconnects it: every open device object raises
// ConnectionStatusChanged (Disconnected) and all notification subscriptions end. The link also
// ends, without events, when no open device object of the peripheral is left (closed or
// released). ConnectionStatus reads Connected while the link is up and the object is open.
// Close is idempotent; afterwards the object raises no events and its other operations (and those
// of its services and characteristics) throw PlatformError(kErrorClosed).
//
// GATT. GetGattServices answers the peripheral's `servicesStatus`; on Success it lists the
// services in table order (a service listed twice appears twice). GetCharacteristics answers the
// service's `characteristicsStatus` and, on Success, its characteristics in order. Each call
// yields new objects. A descriptor write answers the characteristic's `descriptorStatus`; a
// successful Notify write subscribes that characteristic of the peripheral until the link ends.
// Notify(address, bytes[, uuid]) raises ValueChanged with exactly those bytes on every object of
// every subscribed characteristic of that peripheral (with that UUID, when one is given), of its
// open devices. The radio knows no accessory: sim/pistol/ adds the pistol.
//
// Faults and timing. FailNext makes chosen calls of an operation throw PlatformError (kErrorFail,
// or the code given) instead of acting; RefuseNext makes the next call of a blocking operation
// answer a failure status (or no device) instead. During runs a hook on the caller's thread once
// the operation has acted, before it returns. The blocking operations can be held (they do not
// complete until released) or slowed down (SetLatency). PauseEvents stops the delivery thread
// (events and completions queue up) until ResumeEvents.
//
// Interrupt. Between Central().Interrupt() and Resume, a blocking operation in progress or called
// throws PlatformError(kErrorAborted) at once; what it started still completes (a held one once
// released), unseen by the caller. Reset resumes.
//
// Radio off. RadioOff is the stack going away while the process runs: links drop (Disconnected),
// started watchers stop with error 1, a Start throws and the GATT operations answer Unreachable
// until RadioOn. Advertisements reach no watcher meanwhile, as none can be started.
//
// Adapter. DefaultAdapter answers a service that is reachable and one adapter, "sim0": On, or Off
// between RadioOff and RadioOn. SetAdapter scripts another answer (no service, no adapter,
// blocked) until it is cleared or the radio is reset; it changes nothing else the radio does.
//
// Quiet. WaitUntilIdle returns once nothing is queued or being delivered and no operation is
// waiting to complete, except held ones. Periodic advertising (advertisingInterval > 0) never
// counts as work: it only raises events while some watcher is started.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ble/api/ble_api.h"

namespace sim {

using trovalin::ble::GattCommunicationStatus;
using trovalin::ble::Guid;

struct GattCharacteristicTable {
    Guid uuid;
    // What a descriptor write on it answers.
    GattCommunicationStatus descriptorStatus = GattCommunicationStatus::Success;
};

struct GattServiceTable {
    Guid uuid;
    // What GetCharacteristics on it answers.
    GattCommunicationStatus characteristicsStatus = GattCommunicationStatus::Success;
    std::vector<GattCharacteristicTable> characteristics;
};

struct Peripheral {
    // The advertised local name; empty: the advertisements carry none.
    std::u16string name;
    // The device object's Name, when it differs from the advertised name.
    std::optional<std::u16string> deviceName;
    uint64_t address = 0;
    // Advertises on its own this often while a watcher is started; zero: only through Advertise.
    std::chrono::milliseconds advertisingInterval{0};
    // Whether FromBluetoothAddress yields a device for it.
    bool yieldsDevice = true;
    // What GetGattServices answers.
    GattCommunicationStatus servicesStatus = GattCommunicationStatus::Success;
    std::vector<GattServiceTable> services;
};

// The simulated adapter's name and address.
inline constexpr char16_t kAdapterName[] = u"sim0";
inline constexpr uint64_t kAdapterAddress = 0x00AABBCCDDEE;

// Every operation of the BLE interface, for faults, hooks, holds and call counts.
enum class Operation {
    EnterApartment,
    CreateAdvertisementWatcher,
    SetScanningMode,
    AddReceived,
    RemoveReceived,
    AddStopped,
    RemoveStopped,
    Start,
    Stop,
    LocalName,
    BluetoothAddress,
    FromBluetoothAddress,  // blocking
    AddConnectionStatusChanged,
    RemoveConnectionStatusChanged,
    ConnectionStatus,
    Name,
    GetGattServices,  // blocking
    ServiceUuid,
    GetCharacteristics,  // blocking
    CharacteristicUuid,
    AddValueChanged,
    RemoveValueChanged,
    WriteDescriptor,  // blocking
    CharacteristicValue,
    Close,
    Count,
};

enum class Delivery {
    StartedWatchers,
    // Also to watchers that were stopped: the platform delivering an advertisement late.
    EvenToStoppedWatchers,
};

class RadioCore;

class TROVALIN_SIM_RADIO_API Radio {
public:
    // The process's one radio. It lives until the process ends, and from its first use on so does
    // this library, however often a module that loaded it (a driver) is unloaded.
    static Radio& Get();

    // The BLE interface backed by this radio.
    trovalin::ble::BluetoothLE& Central();

    // ---- The air ----
    // Adds a peripheral, or replaces the one with the same address.
    void AddPeripheral(const Peripheral& peripheral);
    void RemovePeripheral(uint64_t address);
    // One advertisement from the peripheral, now.
    void Advertise(uint64_t address, Delivery delivery = Delivery::StartedWatchers);
    // A notification of every subscribed characteristic of the peripheral with that UUID (any UUID
    // when none is given).
    void Notify(uint64_t address, std::vector<uint8_t> value,
                const std::optional<Guid>& characteristic = std::nullopt);
    // The peripheral's link is lost (out of range, switched off).
    void DropLink(uint64_t address);
    // Every started watcher stops by itself (error 1, as when the adapter goes away).
    void AbortWatchers();
    // The Bluetooth stack goes away (switched off, the adapter unplugged, the service restarted):
    // every link that is up drops, every started watcher stops by itself (error 1), and until
    // RadioOn a Start throws PlatformError(kErrorFail) and the GATT operations answer Unreachable.
    // Peripherals, faults and objects handed out stay as they are.
    void RadioOff();
    void RadioOn();
    bool IsRadioOn() const;
    // What DefaultAdapter answers from now on; nothing: follow the radio (On, or Off while off).
    void SetAdapter(std::optional<trovalin::ble::AdapterAvailability> availability);

    // ---- Script ----
    // The next `times` calls of `op` after `skip` more calls throw PlatformError(`error`) instead
    // of acting.
    void FailNext(Operation op, int times = 1, int skip = 0,
                  int32_t error = trovalin::ble::kErrorFail);
    // The next call of a blocking operation completes as refused instead of acting: the GATT
    // operations answer `status`, FromBluetoothAddress yields no device (whatever the status).
    void RefuseNext(Operation op,
                    GattCommunicationStatus status = GattCommunicationStatus::Unreachable);
    // Runs `hook` once, on the caller's thread, when the next call of `op` has acted.
    void During(Operation op, std::function<void()> hook);
    // Blocking operations of that kind complete no sooner than `latency` after the call.
    void SetLatency(Operation op, std::chrono::milliseconds latency);
    // Blocking operations of that kind wait until Release.
    void Hold(Operation op);
    void Release(Operation op);
    bool WaitForHeld(Operation op, std::chrono::milliseconds timeout);
    void PauseEvents();
    void ResumeEvents();
    bool WaitUntilIdle(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // ---- Observation ----
    int Calls(Operation op) const;
    // Handlers registered on objects still alive.
    int LiveRegistrations() const;
    // Handler calls made so far, and the exceptions that escaped them.
    int HandlerCalls() const;
    int EscapedHandlerErrors() const;
    std::optional<trovalin::ble::BluetoothLEScanningMode> LastScanningMode() const;
    bool AnyWatcherStarted() const;
    bool IsConnected(uint64_t address) const;

    // Forgets peripherals, script and counts and switches the radio on, after releasing held
    // operations and waiting until the radio is quiet. Objects already handed out stay valid.
    void Reset();

private:
    Radio();
    ~Radio() = delete;
    RadioCore* core_;
};

}  // namespace sim
