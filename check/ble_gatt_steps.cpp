/*
 * Finds the accessory's service and then its button characteristic by comparing UUIDs. The service
 * step only reads the list that the connection left in held.services, while the characteristic
 * step makes a bounded call on the service found and so needs the first step to have passed. Both
 * collect the UUIDs they meet in a CheckItem, so that a failure for a wrong device can show what
 * that device offers instead.
 */
#include "check/ble_gatt_steps.h"

#include <string>
#include <utility>

#include "ble/accessory/accessory_protocol.h"
#include "check/ble_advice.h"
#include "platform/ascii_case.h"
#include "platform/text.h"

namespace trovalin::check {

namespace {

const std::string kWrongDeviceRemedy =
    "Another device may be advertising the name \"Pistol\". Switch it off and run the check "
    "again with only the pistol switched on.";

// 0000fff0-0000-1000-8000-00805f9b34fb, as BlueZ and most tools write a UUID.
std::string UuidText(const ble::Guid& guid) {
    // A text of 38 characters is the 36 of the UUID with one more at each end, so substr(1, 36)
    // drops the first and the last. Text of another length is kept whole. This is for display
    // only; the matching compares ble::Guid values.
    std::string text = platform::Utf16ToUtf8(platform::FormatGuid(guid));
    if (text.size() == 38) {
        text = text.substr(1, 36);
    }
    return platform::AsciiLowered(std::move(text));
}

}  // namespace

bool RunGattServiceStep(BleCheckContext& context, const std::string& pistolAddress, BleHeld& held) {
    context.report.Start(kGattServiceStep);
    CheckItem item;
    // Created up front, so that a device without services gives an empty array in the data rather
    // than no array.
    item.data["services"] = nlohmann::ordered_json::array();
    std::string error;
    try {
        for (const auto& candidate : held.services->services) {
            const ble::Guid uuid = candidate->Uuid();
            item.data["services"].push_back(UuidText(uuid));
            item.lines.push_back(UuidText(uuid));
            // The first match is kept. The loop goes on after it, so that the report lists the
            // remaining services too.
            if (uuid == accessory::kServiceUuid && !held.service) {
                held.service = candidate;
            }
        }
    } catch (const ble::PlatformError& caught) {
        error = PlatformErrorText(caught);
    }
    // A read error fails the check even when the service was found before it. The UUIDs read up to
    // then still go into the report.
    if (!error.empty()) {
        context.report.Fail(kGattServiceStep, "The services could not be read: " + error,
                            advice::ForgetDevice(), std::move(item));
        return false;
    }
    if (!held.service) {
        context.report.Fail(kGattServiceStep,
                            "The device named \"Pistol\" at " + pistolAddress + " has no service " +
                                UuidText(accessory::kServiceUuid) +
                                ": wrong device? Its services are listed below.",
                            kWrongDeviceRemedy, std::move(item));
        return false;
    }
    context.report.Pass(kGattServiceStep,
                        "Found service " + UuidText(accessory::kServiceUuid) + ".",
                        std::move(item));
    return true;
}

bool RunCharacteristicStep(BleCheckContext& context, BleHeld& held) {
    context.report.Start(kCharacteristicStep);
    auto listed = context.Bounded([&] { return held.service->GetCharacteristics(); });
    if (!context.ReportCut(kCharacteristicStep, listed.cut, "Listing the characteristics")) {
        return false;
    }
    // Moved into held before the status is looked at, so the clean-up lets go of the result on the
    // failing paths too.
    held.characteristics = std::move(listed.value);
    // Two kinds of failure meet here: without a result the call itself failed and listed.error
    // says why; with a result, its status names the reason.
    if (!held.characteristics ||
        held.characteristics->status != ble::GattCommunicationStatus::Success) {
        context.report.Fail(
            kCharacteristicStep,
            "The characteristics of the service could not be listed: " +
                (held.characteristics ? std::string(StatusText(held.characteristics->status))
                                      : listed.error) +
                ".",
            kReachRemedy);
        return false;
    }
    CheckItem item;
    item.data["characteristics"] = nlohmann::ordered_json::array();
    try {
        for (const auto& candidate : held.characteristics->characteristics) {
            const ble::Guid uuid = candidate->Uuid();
            item.data["characteristics"].push_back(UuidText(uuid));
            item.lines.push_back(UuidText(uuid));
            if (uuid == accessory::kCharacteristicUuid && !held.characteristic) {
                held.characteristic = candidate;
            }
        }
    } catch (const ble::PlatformError&) {
    }
    if (!held.characteristic) {
        context.report.Fail(kCharacteristicStep,
                            "The service has no characteristic " +
                                UuidText(accessory::kCharacteristicUuid) +
                                ": wrong device? Its characteristics are listed below.",
                            kWrongDeviceRemedy, std::move(item));
        return false;
    }
    context.report.Pass(kCharacteristicStep,
                        "Found characteristic " + UuidText(accessory::kCharacteristicUuid) + ".",
                        std::move(item));
    return true;
}

}  // namespace trovalin::check
