#include "check/ble_connect_step.h"

#include <mutex>
#include <string>
#include <utility>

#include "check/ble_advice.h"

namespace trovalin::check {

namespace {

// The device, or null with the check failed or stopped.
std::shared_ptr<ble::BluetoothLEDevice> Open(BleCheckContext& context, uint64_t pistol,
                                             const std::string& address) {
    const auto opened =
        context.Bounded([&] { return context.bluetooth.FromBluetoothAddress(pistol); });
    if (!context.ReportCut(kConnectStep, opened.cut, "Opening the device")) {
        return nullptr;
    }
    if (!opened.value) {
        context.report.Fail(kConnectStep,
                            "The system could not open the device " + address + ": " + opened.error,
                            advice::ForgetDevice());
        return nullptr;
    }
    if (!*opened.value) {
        context.report.Fail(
            kConnectStep,
            "The system has no device for " + address + " although the scan heard it.",
            advice::ForgetDevice());
    }
    return *opened.value;
}

void WatchTheLink(const std::shared_ptr<BleNotificationQueue>& notifications, BleHeld& held) {
    try {
        held.statusToken = held.device->AddConnectionStatusChanged(
            [notifications](ble::BluetoothLEDevice& sender) {
                try {
                    if (sender.ConnectionStatus() == ble::BluetoothConnectionStatus::Disconnected) {
                        std::lock_guard lock(notifications->mutex);
                        notifications->disconnected = true;
                        notifications->arrived.notify_all();
                    }
                } catch (...) {
                    // A closed device: the checks are over.
                }
            });
    } catch (...) {
        // Only the watch uses it, to tell a lost link.
    }
}

// How often the connection is tried before the check says the pistol did not answer.
constexpr int kConnectAttempts = 3;

// "2nd", "3rd": the ordinals the connection's attempts are counted with.
std::string Ordinal(int number) {
    switch (number) {
        case 1:
            return "1st";
        case 2:
            return "2nd";
        case 3:
            return "3rd";
        default:
            return std::to_string(number) + "th";
    }
}

// Lists the services, which connects the device; true when it answered with them. A link can fail
// on its own while it is being made (BlueZ's le-connection-abort, a link lost during service
// discovery): the driver then simply tries again, and so does the check, before it tells the
// person the pistol did not answer. `attempts` counts the tries.
bool ListServices(BleCheckContext& context, const std::string& address, BleHeld& held,
                  int& attempts) {
    auto services = context.Bounded([&] { return held.device->GetGattServices(); });
    attempts = 1;
    while (services.value && services.value->status == ble::GattCommunicationStatus::Unreachable &&
           attempts < kConnectAttempts && !context.StopRequested()) {
        services = context.Bounded([&] { return held.device->GetGattServices(); });
        ++attempts;
    }
    if (!context.ReportCut(kConnectStep, services.cut, "The connection")) {
        return false;
    }
    if (!services.value) {
        context.report.Fail(kConnectStep, "Connecting to " + address + " failed: " + services.error,
                            kReachRemedy);
        return false;
    }
    held.services = std::move(services.value);
    const ble::GattCommunicationStatus status = held.services->status;
    if (status == ble::GattCommunicationStatus::Unreachable) {
        CheckItem unanswered;
        unanswered.data["attempts"] = attempts;
        context.report.Fail(kConnectStep,
                            "The pistol at " + address +
                                " did not answer the connection (Unreachable)" +
                                (attempts > 1 ? " in " + std::to_string(attempts) + " attempts."
                                              : std::string(".")),
                            kReachRemedy, std::move(unanswered));
        return false;
    }
    if (status != ble::GattCommunicationStatus::Success) {
        context.report.Fail(kConnectStep,
                            std::string("The pistol at ") + address +
                                " refused to list its services (" + StatusText(status) + ").",
                            advice::ForgetDevice());
        return false;
    }
    return true;
}

}  // namespace

bool RunConnectStep(BleCheckContext& context, uint64_t pistol,
                    const std::shared_ptr<BleNotificationQueue>& notifications, BleHeld& held) {
    const std::string address = ble::AddressText(pistol);
    context.report.Start(kConnectStep);
    held.device = Open(context, pistol, address);
    if (!held.device) {
        return false;
    }
    WatchTheLink(notifications, held);
    int attempts = 0;
    if (!ListServices(context, address, held, attempts)) {
        return false;
    }
    CheckItem connected;
    connected.data["address"] = address;
    connected.data["attempts"] = attempts;
    context.report.Pass(kConnectStep,
                        "Connected to " + address +
                            (attempts > 1 ? " at the " + Ordinal(attempts) + " attempt." : "."),
                        std::move(connected));
    return true;
}

}  // namespace trovalin::check
