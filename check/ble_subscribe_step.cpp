/*
 * Turns on the pistol's button notifications and returns the moment that succeeded.
 * RunSubscribeStep first adds a handler that puts each value on the shared queue, then writes the
 * notification setting within the time context.Bounded allows. A handler that cannot be added, a
 * wait cut short, an error or a refusing status ends the step with nullopt. The handler's token
 * goes to held as soon as there is one, so held keeps it even when a later part fails.
 */
#include "check/ble_subscribe_step.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "check/ble_advice.h"

namespace trovalin::check {

namespace {

// False, with the check failed, when the handler cannot be added.
bool AddValueHandler(BleCheckContext& context,
                     const std::shared_ptr<BleNotificationQueue>& notifications, BleHeld& held) {
    try {
        // The handler holds its own share of the queue, so the queue lives as long as the handler
        // does, whatever the caller lets go of meanwhile.
        held.valueToken = held.characteristic->AddValueChanged(
            [notifications](ble::GattCharacteristic&, const ble::GattValueChangedEventArgs& args) {
                // No exception may leave the handler for the Bluetooth code that calls it. The
                // value is read before the lock is taken, so a failed read leaves the queue as it
                // was and the lock covers little more than the push.
                try {
                    std::vector<uint8_t> value = args.CharacteristicValue();
                    std::lock_guard lock(notifications->mutex);
                    notifications->queue.push_back(std::move(value));
                    // Wakes the wait in HandOver, which otherwise looks at the queue again only
                    // after its timeout.
                    notifications->arrived.notify_all();
                } catch (...) {
                    // The value could not be read: this notification is lost.
                }
            });
    } catch (const ble::PlatformError& error) {
        context.report.Fail(kSubscribeStep,
                            "The notifications could not be received: " + PlatformErrorText(error),
                            advice::ForgetDevice());
        return false;
    }
    return true;
}

// Reports a subscription the system or the pistol refused.
void ReportRefused(BleCheckContext& context, ble::GattCommunicationStatus status) {
    // RunSubscribeStep calls this only with a status other than Success; that case is listed to
    // complete the switch and reports nothing.
    switch (status) {
        case ble::GattCommunicationStatus::Success:
            break;
        case ble::GattCommunicationStatus::AccessDenied:
            context.report.Fail(kSubscribeStep,
                                "The system refused the subscription (AccessDenied): the pistol "
                                "asks for pairing or encryption, or another program holds it.",
                                "The pistol does not need pairing: " + advice::ForgetDevice() +
                                    " Close other programs that use it.");
            break;
        case ble::GattCommunicationStatus::ProtocolError:
            context.report.Fail(kSubscribeStep,
                                "The pistol refused the subscription (ProtocolError): it did not "
                                "accept the write of its notification setting.",
                                "Switch the pistol off and on and run the check again; if it "
                                "still refuses, this may not be the pistol the driver is made "
                                "for.");
            break;
        case ble::GattCommunicationStatus::Unreachable:
            context.report.Fail(kSubscribeStep,
                                "The pistol did not answer the subscription (Unreachable): the "
                                "link was lost.",
                                kReachRemedy);
            break;
    }
}

}  // namespace

std::optional<std::chrono::steady_clock::time_point> RunSubscribeStep(
    BleCheckContext& context, const std::shared_ptr<BleNotificationQueue>& notifications,
    BleHeld& held) {
    context.report.Start(kSubscribeStep);
    if (!AddValueHandler(context, notifications, held)) {
        return std::nullopt;
    }
    const auto written = context.Bounded([&] {
        return held.characteristic->WriteClientCharacteristicConfigurationDescriptor(
            ble::GattClientCharacteristicConfigurationDescriptorValue::Notify);
    });
    if (!context.ReportCut(kSubscribeStep, written.cut, "The subscription")) {
        return std::nullopt;
    }
    // An empty value means the write ended in an error, so this test must come before the value is
    // dereferenced below.
    if (!written.value) {
        context.report.Fail(kSubscribeStep, "The subscription failed: " + written.error,
                            kReachRemedy);
        return std::nullopt;
    }
    if (*written.value != ble::GattCommunicationStatus::Success) {
        ReportRefused(context, *written.value);
        return std::nullopt;
    }
    // Set only once the write has returned Success; no failed exit above reaches it.
    held.subscribed = true;
    const auto subscribedAt = std::chrono::steady_clock::now();
    context.report.Pass(kSubscribeStep, "Subscribed to the pistol's notifications.");
    return subscribedAt;
}

}  // namespace trovalin::check
