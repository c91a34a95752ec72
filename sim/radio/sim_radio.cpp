/*
 * Creates the process's one radio on first use and passes every call on to its core, keeping no
 * state or lock of its own. Most scripting goes straight to the core's script. Release and Reset
 * go to the core itself, because the script only hands held completions back and does not run
 * them.
 */
#include "sim/radio/sim_radio.h"

#include "sim/radio/radio_core.h"

#include "platform/pin_library.h"

namespace sim {

Radio& Radio::Get() {
    // A local static is initialised once even when several threads make the first call together;
    // the others wait until it is ready.
    static Radio* const radio = [] {
        // The radio's delivery thread runs until the process ends, so its code must stay: the
        // library is kept loaded from here on, even when the last module that loaded it (a driver
        // the host unloads) lets it go.
        platform::PinLibraryOf(reinterpret_cast<const void*>(&Radio::Get));
        // Created after the pinning, so no thread of the radio starts while the library could
        // still be unloaded. It is never deleted, so no teardown at exit takes it away from a
        // thread still using it.
        return new Radio();
    }();
    return *radio;
}

Radio::Radio() : core_(new RadioCore()) {}

trovalin::ble::BluetoothLE& Radio::Central() {
    // The core itself implements the BLE interface, so every caller shares the same object and
    // state.
    return *core_;
}

// ---- The air ----------------------------------------------------------------------------------

void Radio::AddPeripheral(const Peripheral& peripheral) {
    core_->AddPeripheral(peripheral);
}

void Radio::RemovePeripheral(uint64_t address) {
    core_->RemovePeripheral(address);
}

void Radio::Advertise(uint64_t address, Delivery delivery) {
    core_->Advertise(address, delivery);
}

void Radio::Notify(uint64_t address, std::vector<uint8_t> value,
                   const std::optional<Guid>& characteristic) {
    core_->Notify(address, std::move(value), characteristic);
}

void Radio::DropLink(uint64_t address) {
    core_->DropLink(address);
}

void Radio::AbortWatchers() {
    core_->AbortWatchers();
}

void Radio::RadioOff() {
    core_->RadioOff();
}

void Radio::RadioOn() {
    core_->RadioOn();
}

bool Radio::IsRadioOn() const {
    return core_->IsRadioOn();
}

void Radio::SetAdapter(std::optional<trovalin::ble::AdapterAvailability> availability) {
    // An empty value ends the scripted answer, and DefaultAdapter follows the radio's on/off state
    // again.
    core_->SetAdapter(availability);
}

// ---- Script -----------------------------------------------------------------------------------

void Radio::FailNext(Operation op, int times, int skip, int32_t error) {
    // The script has its own lock, so this call does not need the radio's.
    core_->Script().FailNext(op, times, skip, error);
}

void Radio::RefuseNext(Operation op, GattCommunicationStatus status) {
    core_->Script().RefuseNext(op, status);
}

void Radio::During(Operation op, std::function<void()> hook) {
    core_->Script().During(op, std::move(hook));
}

void Radio::SetLatency(Operation op, std::chrono::milliseconds latency) {
    core_->Script().SetLatency(op, latency);
}

void Radio::Hold(Operation op) {
    core_->Script().Hold(op);
}

void Radio::Release(Operation op) {
    core_->Release(op);
}

bool Radio::WaitForHeld(Operation op, std::chrono::milliseconds timeout) {
    // Lets a test act in the middle of an operation: Hold it, start the call on another thread,
    // wait here until it is held, then for example DropLink before Release. False means that none
    // was held in time.
    return core_->Script().WaitForHeld(op, timeout);
}

void Radio::PauseEvents() {
    core_->PauseEvents();
}

void Radio::ResumeEvents() {
    core_->ResumeEvents();
}

bool Radio::WaitUntilIdle(std::chrono::milliseconds timeout) {
    return core_->WaitUntilIdle(timeout);
}

// ---- Observation ------------------------------------------------------------------------------

int Radio::Calls(Operation op) const {
    return core_->Script().Calls(op);
}

int Radio::LiveRegistrations() const {
    return core_->LiveRegistrations();
}

int Radio::HandlerCalls() const {
    return core_->HandlerCalls();
}

int Radio::EscapedHandlerErrors() const {
    return core_->EscapedHandlerErrors();
}

std::optional<trovalin::ble::BluetoothLEScanningMode> Radio::LastScanningMode() const {
    return core_->LastScanningMode();
}

bool Radio::AnyWatcherStarted() const {
    return core_->AnyWatcherStarted();
}

bool Radio::IsConnected(uint64_t address) const {
    return core_->IsConnected(address);
}

void Radio::Reset() {
    core_->Reset();
}

}  // namespace sim
