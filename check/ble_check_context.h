// What the steps of the Bluetooth check run share: the backend, the options, the observer and the
// report that keeps the checks' outcomes in order, and the texts more than one step gives.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <utility>

#include "ble/api/ble_api.h"
#include "check/ble_call_guard.h"
#include "check/ble_checks.h"
#include "check/check_item.h"

namespace trovalin::check {

// One check of the run: its id (BleCheckOptions lists them) and what it checks, in plain words.
struct BleStep {
    const char* id;
    const char* title;
};

// Reports the checks in order and, after a failure or a stop, the remaining ones as skipped.
class BleCheckReport {
public:
    explicit BleCheckReport(Observer& observer) : observer_(observer) {}

    // Whether a check failed or was stopped: the later ones are not run.
    bool Blocked() const { return failed_ || stopped_; }
    bool AllPassed() const { return !failed_ && !stopped_; }

    void Start(const BleStep& step);
    void Pass(const BleStep& step, std::string detail, CheckItem item = {});
    void Fail(const BleStep& step, std::string detail, std::string remedy, CheckItem item = {});
    // A stop request ended the check before it could tell.
    void Stopped(const BleStep& step);
    // Starts and reports each of steps as skipped, saying why.
    void SkipRest(std::initializer_list<BleStep> steps);

private:
    void Finish(const BleStep& step, Outcome outcome, std::string detail, std::string remedy,
                CheckItem item);

    Observer& observer_;
    bool failed_ = false;
    bool stopped_ = false;
};

// Made as {bluetooth, options, observer, BleCheckReport(observer)}.
struct BleCheckContext {
    bool StopRequested() const { return options.stopRequested && options.stopRequested(); }

    // call() bounded by the options' time-out for one operation and their stop request.
    template <typename F>
    auto Bounded(F&& call) {
        return CallBounded(bluetooth, options.operationTimeout, options.stopRequested,
                           std::forward<F>(call));
    }

    // Reports a call that was cut short: step failed when it timed out (what got no answer),
    // stopped when a stop was requested. False when the call was cut short.
    bool ReportCut(const BleStep& step, CallCut cut, const std::string& what);

    ble::BluetoothLE& bluetooth;
    const BleCheckOptions& options;
    Observer& observer;
    BleCheckReport report;
};

// What to do when the pistol does not answer.
extern const std::string kReachRemedy;

// A duration as the texts give it: "5 s", "0.5 s".
std::string Seconds(std::chrono::milliseconds duration);

// A GATT status by its name ("Unreachable").
const char* StatusText(ble::GattCommunicationStatus status);

}  // namespace trovalin::check
