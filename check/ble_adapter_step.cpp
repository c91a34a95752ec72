/*
 * Asks for the default adapter once and derives two check results from that answer: whether the
 * service responds, and what state the adapter is in. RunAdapterStep drives the order. The adapter
 * is judged only after the service check has passed; otherwise its step is reported as skipped.
 * Each result also carries data fields beside its text.
 */
#include "check/ble_adapter_step.h"

#include <exception>
#include <string>
#include <utility>

#include "check/ble_advice.h"
#include "platform/text.h"

namespace trovalin::check {

namespace {

// The default adapter as the platform describes it; the error when the service does not answer.
struct AdapterAnswer {
    // Stays default-constructed when asking threw; `error` then decides the outcome.
    ble::AdapterState state;
    std::string error;
};

// Turns exceptions into text, so the caller has one answer to look at. Entering the apartment is
// inside the try as well: a failure there is reported as the service not answering.
AdapterAnswer AskForTheAdapter(BleCheckContext& context) {
    AdapterAnswer answer;
    try {
        context.bluetooth.EnterApartment();
        // Asking may wait on the platform (the Windows Runtime) without a time-out of its own.
        answer.state = context.Bounded([&] { return context.bluetooth.DefaultAdapter(); })
                           .value.value_or(ble::AdapterState{});
    } catch (const ble::PlatformError& error) {
        answer.error = PlatformErrorText(error);
    } catch (const std::exception& error) {
        answer.error = error.what();
    }
    return answer;
}

// False when the service does not answer.
bool ReportService(BleCheckContext& context, const AdapterAnswer& answer) {
    // Either sign is enough: an exception's text, or a platform that answered with
    // ServiceUnavailable. Only the first adds its text to the detail.
    if (!answer.error.empty() ||
        answer.state.availability == ble::AdapterAvailability::ServiceUnavailable) {
        std::string detail = advice::ServiceName() + " does not answer.";
        if (!answer.error.empty()) {
            detail += " " + answer.error;
        }
        CheckItem item;
        item.data["available"] = false;
        context.report.Fail(kBluetoothServiceStep, detail, advice::StartService(), std::move(item));
        return false;
    }
    CheckItem item;
    item.data["available"] = true;
    context.report.Pass(kBluetoothServiceStep, advice::ServiceName() + " answers.",
                        std::move(item));
    return true;
}

// Reports exactly one result for the adapter step. The name and address are optional: with
// neither, the text is "The adapter is on."; with a name N, it is "Adapter N is on.".
void ReportAdapter(BleCheckContext& context, const ble::AdapterState& state) {
    CheckItem item;
    const std::string name = platform::Utf16ToUtf8(state.name);
    std::string adapter = name.empty() ? "The adapter" : "Adapter " + name;
    // Zero means no known address, so neither the text nor the data mentions one.
    if (state.address != 0) {
        adapter += " (" + ble::AddressText(state.address) + ")";
        item.data["address"] = ble::AddressText(state.address);
    }
    if (!name.empty()) {
        item.data["name"] = name;
    }
    switch (state.availability) {
        case ble::AdapterAvailability::NoAdapter:
            item.data["state"] = "absent";
            context.report.Fail(kAdapterStep, "There is no Bluetooth adapter.",
                                advice::ConnectAdapter(), std::move(item));
            break;
        case ble::AdapterAvailability::Off:
            item.data["state"] = "off";
            context.report.Fail(kAdapterStep, adapter + " is switched off.", advice::PowerOn(),
                                std::move(item));
            break;
        case ble::AdapterAvailability::Blocked:
            item.data["state"] = "blocked";
            context.report.Fail(kAdapterStep,
                                adapter + " is blocked (a radio switch, rfkill or airplane mode).",
                                advice::Unblock(), std::move(item));
            break;
        case ble::AdapterAvailability::On:
        // ServiceUnavailable does not get here from RunAdapterStep, because ReportService has
        // already returned false for it.
        case ble::AdapterAvailability::ServiceUnavailable:
            item.data["state"] = "on";
            context.report.Pass(kAdapterStep, adapter + " is on.", std::move(item));
            break;
    }
}

}  // namespace

void RunAdapterStep(BleCheckContext& context) {
    context.report.Start(kBluetoothServiceStep);
    const AdapterAnswer answer = AskForTheAdapter(context);
    if (!ReportService(context, answer)) {
        // SkipRest starts the adapter step itself, so it must not be started before this point.
        context.report.SkipRest({kAdapterStep});
        return;
    }
    context.report.Start(kAdapterStep);
    ReportAdapter(context, answer.state);
}

}  // namespace trovalin::check
