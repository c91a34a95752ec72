/*
 * Turns the outcome of each check into an item for the observer and remembers whether a check
 * failed or was stopped. Pass, Fail, Stopped and SkipRest all end in Finish, which hands the item
 * over. Apart from SkipRest, they expect the step to have been started by the caller.
 */
#include "check/ble_check_context.h"

#include <cstdio>

namespace trovalin::check {

void BleCheckReport::Start(const BleStep& step) {
    observer_.Started(step.id, step.title);
}

void BleCheckReport::Pass(const BleStep& step, std::string detail, CheckItem item) {
    Finish(step, Outcome::Passed, std::move(detail), {}, std::move(item));
}

void BleCheckReport::Fail(const BleStep& step, std::string detail, std::string remedy,
                          CheckItem item) {
    failed_ = true;
    Finish(step, Outcome::Failed, std::move(detail), std::move(remedy), std::move(item));
}

void BleCheckReport::Stopped(const BleStep& step) {
    stopped_ = true;
    Finish(step, Outcome::Skipped, "Stopped before the check was done.", {}, {});
}

// Announces each step before finishing it, so the observer sees a start for skipped ones too. If
// the run both failed and was stopped, the failure gives the reason.
void BleCheckReport::SkipRest(std::initializer_list<BleStep> steps) {
    for (const BleStep& step : steps) {
        observer_.Started(step.id, step.title);
        Finish(step, Outcome::Skipped,
               failed_ ? "Not checked: an earlier check failed." : "Not checked: stopped.", {}, {});
    }
}

void BleCheckReport::Finish(const BleStep& step, Outcome outcome, std::string detail,
                            std::string remedy, CheckItem item) {
    // Overwrites these fields whatever the caller put in them; only the rest of the item, such as
    // `data`, passes through.
    item.id = step.id;
    item.title = step.title;
    item.outcome = outcome;
    item.detail = std::move(detail);
    item.remedy = std::move(remedy);
    observer_.Finished(item);
}

// True means that there was no cut and nothing was reported, so the caller goes on to judge the
// call's result. False means that the step is already finished and must not be reported again.
bool BleCheckContext::ReportCut(const BleStep& step, CallCut cut, const std::string& what) {
    switch (cut) {
        case CallCut::None:
            return true;
        case CallCut::TimedOut:
            report.Fail(step,
                        what + " got no answer within " + Seconds(options.operationTimeout) + ".",
                        kReachRemedy);
            return false;
        case CallCut::Stopped:
            report.Stopped(step);
            return false;
    }
    return false;
}

const std::string kReachRemedy =
    "Switch the pistol on, bring it close to the computer, and make sure it is not connected to "
    "another device (a phone, another computer): disconnect it there or switch that device's "
    "Bluetooth off. Then run the check again.";

std::string Seconds(std::chrono::milliseconds duration) {
    char text[32];
    // %g drops trailing zeros: 1500 ms gives "1.5 s" and 10000 ms gives "10 s".
    std::snprintf(text, sizeof text, "%g s", static_cast<double>(duration.count()) / 1000.0);
    return text;
}

const char* StatusText(ble::GattCommunicationStatus status) {
    switch (status) {
        case ble::GattCommunicationStatus::Success:
            return "Success";
        case ble::GattCommunicationStatus::Unreachable:
            return "Unreachable";
        case ble::GattCommunicationStatus::ProtocolError:
            return "ProtocolError";
        case ble::GattCommunicationStatus::AccessDenied:
            return "AccessDenied";
    }
    // Reached only by a value outside the named ones.
    return "unknown status";
}

}  // namespace trovalin::check
