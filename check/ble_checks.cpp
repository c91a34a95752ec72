/*
 * Runs the Bluetooth checks in a fixed order over one shared context and one BleHeld, which the
 * steps fill with platform objects and CleanUp empties at the end. The scan yields an address, and
 * from there each step works on what the one before left in held. The report's Blocked() decides
 * whether the scan and the pistol steps run; among the pistol steps it is their return values.
 * Checks that are not reached are still reported, as skipped.
 */
#include "check/ble_checks.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ble/api/ble_api.h"
#include "check/ble_adapter_step.h"
#include "check/ble_check_context.h"
#include "check/ble_clean_up.h"
#include "check/ble_connect_step.h"
#include "check/ble_gatt_steps.h"
#include "check/ble_notification_queue.h"
#include "check/ble_scan_step.h"
#include "check/ble_subscribe_step.h"
#include "check/ble_watch_step.h"

namespace trovalin::check {

namespace {

// The notifications check belongs to the run only when the watch was asked for, so without it
// nothing is reported, not even a skip.
void SkipWatch(BleCheckContext& context) {
    if (context.options.watch) {
        context.report.SkipRest({kNotificationsStep});
    }
}

// Reports the checks after step, of those that need the pistol, as skipped.
void SkipAfter(BleCheckContext& context, const BleStep& step) {
    static constexpr BleStep kAfterScan[] = {kConnectStep, kGattServiceStep, kCharacteristicStep,
                                             kSubscribeStep};
    // Turns true only after step itself has gone by, because step has already been reported. For
    // kGattServiceStep the loop skips kCharacteristicStep and kSubscribeStep. The array must
    // therefore stay in running order.
    bool after = false;
    for (const BleStep& next : kAfterScan) {
        if (after) {
            context.report.SkipRest({next});
        }
        after = after || std::string_view(next.id) == step.id;
    }
    SkipWatch(context);
}

// The checks on the pistol the scan heard, each while the one before passed.
void RunPistolSteps(BleCheckContext& context, uint64_t pistol, BleHeld& held) {
    // Shared, because the handler registered on the device keeps its own reference and may run on
    // a platform thread.
    const auto notifications = std::make_shared<BleNotificationQueue>();
    if (!RunConnectStep(context, pistol, notifications, held)) {
        return SkipAfter(context, kConnectStep);
    }
    if (!RunGattServiceStep(context, ble::AddressText(pistol), held)) {
        return SkipAfter(context, kGattServiceStep);
    }
    if (!RunCharacteristicStep(context, held)) {
        return SkipAfter(context, kCharacteristicStep);
    }
    const auto subscribedAt = RunSubscribeStep(context, notifications, held);
    if (!subscribedAt) {
        return SkipWatch(context);
    }
    RunWatchStep(context, *notifications, *subscribedAt);
}

}  // namespace

bool RunBleChecks(ble::BluetoothLE& bluetooth, const BleCheckOptions& options, Observer& observer) {
    BleCheckContext context{bluetooth, options, observer, BleCheckReport(observer)};
    BleHeld held;
    bluetooth.Resume();
    RunAdapterStep(context);
    std::optional<uint64_t> pistol;
    if (!context.report.Blocked()) {
        pistol = RunScanStep(context, held);
    } else {
        context.report.SkipRest({kScanStep});
    }
    if (!context.report.Blocked()) {
        // Dereferencing pistol relies on RunScanStep returning no address only after it has
        // reported a failure or a stop.
        RunPistolSteps(context, *pistol, held);
    } else {
        context.report.SkipRest(
            {kConnectStep, kGattServiceStep, kCharacteristicStep, kSubscribeStep});
        SkipWatch(context);
    }
    CleanUp(bluetooth, held);
    return context.report.AllPassed();
}

}  // namespace trovalin::check
