// The Windows Runtime declarations against known facts: every parameterised instance's IID, as
// computed at compile time and again at run time from its signature, against published values;
// and the vtable slot of every method the backend calls.
#include <string>

#include <gtest/gtest.h>

#include "ble/backends/winrt/winrt_abi.h"
#include "platform/text.h"
#include "tests/support/vtable_slot.h"

namespace {

namespace wr = trovalin::ble::winrt;
namespace sig = trovalin::ble::winrt::signature;
using wr::Iid;
using wr::ParameterizedIid;
using wr::ParseIid;

// Both sides of an IID comparison pass through here, so they are compared as text in one spelling:
// braces and upper-case hex, whatever case the source text used. A failed check then prints two
// readable GUIDs instead of raw bytes.
std::string Text(const Iid& iid) {
    // FormatGuid yields UTF-16, so the text is converted to UTF-8 to fit std::string and the
    // test's output.
    return platform::Utf16ToUtf8(platform::FormatGuid(iid));
}

// One row per parameterised instance, holding the same IID reached by three routes. The two
// derived values are each compared with the published one and not with each other, so a mistake
// common to both derivations still shows.
struct KnownIid {
    const char* instance;
    // Rows for instances with a named type take its kIid, the value QueryInterface is asked for.
    // The String and Boolean rows call ParameterizedIid directly in the table instead.
    Iid compiled;  // the constant the backend uses (the one computed at compile time)
    // Must be given the same generic and the same arguments, in the same order, as the type behind
    // the compiled value; otherwise the row compares two different instances.
    Iid computed;  // the same signature, hashed at run time
    // Plain text without braces, turned into an Iid by ParseIid in the loop below. It has to come
    // from an outside source: a value copied from this code's own result would prove nothing.
    const char* published;
};

// Values published elsewhere: the Windows SDK's and MinGW-w64's headers for the foundation
// instances, the Windows SDK's generated headers for the completion handlers and the vector views,
// public code using these Bluetooth instances for the others. Every instance the backend uses is
// here.
TEST(WinrtIids, InstancesMatchThePublishedValues) {
    // The parameter types are spelled out because a braced list such as {sig::kDevice} cannot be
    // deduced for an auto parameter. The list is only read during the call, so the temporary array
    // behind it lives long enough.
    const auto run = [](std::string_view generic, std::initializer_list<wr::TypeSignature> args) {
        // A volatile object has to be read when the program runs, so the compiler may not assume
        // the value is true and replace the whole call with a constant.
        volatile bool atRunTime = true;  // keeps the compiler from folding the call
        // The flag stays true, so the hash is the branch taken. The empty Iid only gives the
        // condition a second outcome, and would match no published value.
        return atRunTime ? ParameterizedIid(generic, args) : Iid{};
    };
    // Fundamental types enter a signature by a short fixed name instead of a GUID: "string" for
    // String and "b1" for Boolean. The names are hashed as text, so a single different character
    // gives an unrelated IID.
    const wr::TypeSignature string = wr::Fundamental("string");
    const wr::TypeSignature boolean = wr::Fundamental("b1");
    // An operation and its completion handler are separate instances with separate IIDs, so each
    // has its own row: for BluetoothLEDevice the operation is 375f9d67-... and the handler
    // 9156b79f-.... Argument order counts too: a TypedEventHandler takes the sender first and the
    // event arguments second. A new instance needs its generic, its arguments in order and a
    // published value.
    const KnownIid known[] = {
        {"IIterable<String>", ParameterizedIid(wr::generic::kIterable, {string}),
         run(wr::generic::kIterable, {string}), "e2fcc7c1-3bfc-5a0b-b2b0-72e769d1cb7e"},
        {"IVectorView<String>", ParameterizedIid(wr::generic::kVectorView, {string}),
         run(wr::generic::kVectorView, {string}), "2f13c006-a03a-5f69-b090-75a43e33423e"},
        {"IAsyncOperation<Boolean>", ParameterizedIid(wr::generic::kAsyncOperation, {boolean}),
         run(wr::generic::kAsyncOperation, {boolean}), "cdb5efb3-5788-509d-9be1-71ccb8a3362a"},
        {"AsyncOperationCompletedHandler<Boolean>",
         ParameterizedIid(wr::generic::kAsyncOperationCompletedHandler, {boolean}),
         run(wr::generic::kAsyncOperationCompletedHandler, {boolean}),
         "c1d3d1a2-ae17-5a5f-b5a2-bdcc8844889a"},
        {"TypedEventHandler<Watcher, ReceivedEventArgs>", wr::ReceivedEventHandler::kIid,
         run(wr::generic::kTypedEventHandler, {sig::kWatcher, sig::kReceivedEventArgs}),
         "90eb4eca-d465-5ea0-a61c-033c8c5ecef2"},
        {"TypedEventHandler<Watcher, StoppedEventArgs>", wr::StoppedEventHandler::kIid,
         run(wr::generic::kTypedEventHandler, {sig::kWatcher, sig::kStoppedEventArgs}),
         "9936a4db-dc99-55c3-9e9b-bf4854bd9eab"},
        {"TypedEventHandler<BluetoothLEDevice, Object>", wr::ConnectionStatusEventHandler::kIid,
         run(wr::generic::kTypedEventHandler, {sig::kDevice, sig::kObject}),
         "a90661e2-372e-5d1e-bbbb-b8a2ce0e7c4d"},
        {"TypedEventHandler<GattCharacteristic, GattValueChangedEventArgs>",
         wr::ValueChangedEventHandler::kIid,
         run(wr::generic::kTypedEventHandler, {sig::kCharacteristic, sig::kValueChangedEventArgs}),
         "c1f420f6-6292-5760-a2c9-9ddf98683cfc"},
        {"IAsyncOperation<BluetoothLEDevice>", wr::DeviceOperation::kIid,
         run(wr::generic::kAsyncOperation, {sig::kDevice}), "375f9d67-74a2-5f91-a11d-169093718d41"},
        {"IAsyncOperation<GattDeviceServicesResult>", wr::ServicesOperation::kIid,
         run(wr::generic::kAsyncOperation, {sig::kServicesResult}),
         "e7c667f6-e874-500f-86ff-760ca6f07a58"},
        {"IAsyncOperation<GattCharacteristicsResult>", wr::CharacteristicsOperation::kIid,
         run(wr::generic::kAsyncOperation, {sig::kCharacteristicsResult}),
         "0972194a-ac1c-5536-9886-27e58a18f273"},
        {"IAsyncOperation<GattCommunicationStatus>", wr::WriteOperation::kIid,
         run(wr::generic::kAsyncOperation, {sig::kCommunicationStatus}),
         "3ff69516-1bfb-52e9-9ee6-e5cdb78e1683"},
        {"AsyncOperationCompletedHandler<BluetoothLEDevice>",
         wr::DeviceOperation::CompletedHandler::kIid,
         run(wr::generic::kAsyncOperationCompletedHandler, {sig::kDevice}),
         "9156b79f-c54a-5277-8f8b-d2cc43c7e004"},
        {"AsyncOperationCompletedHandler<GattDeviceServicesResult>",
         wr::ServicesOperation::CompletedHandler::kIid,
         run(wr::generic::kAsyncOperationCompletedHandler, {sig::kServicesResult}),
         "74ab0892-a631-5d6c-b1b4-bd2e1a741a9b"},
        {"AsyncOperationCompletedHandler<GattCharacteristicsResult>",
         wr::CharacteristicsOperation::CompletedHandler::kIid,
         run(wr::generic::kAsyncOperationCompletedHandler, {sig::kCharacteristicsResult}),
         "d6a15475-1e72-5c56-98e8-88f4bc3e0313"},
        {"AsyncOperationCompletedHandler<GattCommunicationStatus>",
         wr::WriteOperation::CompletedHandler::kIid,
         run(wr::generic::kAsyncOperationCompletedHandler, {sig::kCommunicationStatus}),
         "2154117a-978d-59db-99cf-6b690cb3389b"},
        {"IAsyncOperation<BluetoothAdapter>", wr::AdapterOperation::kIid,
         run(wr::generic::kAsyncOperation, {sig::kAdapter}),
         "46fce70c-6c07-5a3a-b775-26f99402553f"},
        {"AsyncOperationCompletedHandler<BluetoothAdapter>",
         wr::AdapterOperation::CompletedHandler::kIid,
         run(wr::generic::kAsyncOperationCompletedHandler, {sig::kAdapter}),
         "10a10a88-90e0-511a-9a08-d75feb52a19f"},
        {"IAsyncOperation<Radio>", wr::RadioOperation::kIid,
         run(wr::generic::kAsyncOperation, {sig::kRadio}), "eac62c40-8dbc-5854-8ba0-b7b9940e7389"},
        {"AsyncOperationCompletedHandler<Radio>", wr::RadioOperation::CompletedHandler::kIid,
         run(wr::generic::kAsyncOperationCompletedHandler, {sig::kRadio}),
         "8a5c7e3a-80e2-585b-8630-7a8e777f0354"},
        {"IVectorView<GattDeviceService>", wr::ServiceVector::kIid,
         run(wr::generic::kVectorView, {sig::kService}), "7c8e7fdd-a1a1-528a-81d1-296769227a08"},
        {"IVectorView<GattCharacteristic>", wr::CharacteristicVector::kIid,
         run(wr::generic::kVectorView, {sig::kCharacteristic}),
         "cb3ab3ae-b561-504f-a808-599deceb2df4"},
    };
    for (const KnownIid& row : known) {
        // The published text is parsed and formatted again, so its lower-case, unbraced spelling
        // cannot cause a mismatch. This relies on ParseIid, which has its own test below.
        const Iid published = ParseIid(row.published);
        // Which check fails tells where to look. If only this one does, the backend's constant and
        // the row's signature disagree; if both do, suspect the signature pieces they share, the
        // hashing or the published text.
        EXPECT_EQ(Text(row.compiled), Text(published)) << row.instance << " (compile time)";
        EXPECT_EQ(Text(row.computed), Text(published)) << row.instance << " (run time)";
    }
}

// Checks the parser apart from any hashing, so that a failure here explains failures in the table
// above.
TEST(WinrtIids, ParsesTheTextForm) {
    // The input mixes upper-case and lower-case hex digits, and both must be accepted. The first
    // group is stored as one 32-bit integer while the last is a run of bytes, so the parser has to
    // treat them differently.
    const Iid iid = ParseIid("0000FFF1-0000-1000-8000-00805f9b34fb");
    // The digits must come back in the same order, with only the spelling changed: 00805f9b34fb
    // returns as 00805F9B34FB, and the braces are added by the formatter.
    EXPECT_EQ(Text(iid), "{0000FFF1-0000-1000-8000-00805F9B34FB}");
}

// Slots count from zero and include inherited methods. IUnknown fills 0 to 2 and IInspectable 3 to
// 5, so a runtime interface's own methods start at 6, as IClosable::Close does. Delegates and
// IBufferByteAccess derive straight from IUnknown, so their first method is at 3.
struct Slot {
    // A label for the failure message only; the interface names are shortened, and nothing looks a
    // method up by it.
    const char* method;
    // Taken from the declaration itself through a pointer to member, so it follows any change in
    // the order of the header's virtual methods.
    std::size_t actual;
    // The position in the platform's own interface, written as a plain number so that it does not
    // move with the header. If the two differ, the declaration is what has to change.
    std::size_t expected;
};

// A slot off by one calls the wrong method on Windows: only a real machine would show it, so every
// slot the backend calls is pinned here.
TEST(WinrtAbi, MethodsSitInTheirVtableSlots) {
    using test_support::SlotOf;
    // Methods the backend does not call still need a declaration to hold their place:
    // put_ScanningMode is at 12 and Start at 17, so four others must stand between them. A
    // numbered interface such as IBluetoothLEDevice3 has a table of its own that starts again at 6
    // and does not continue IBluetoothLEDevice. Generic interfaces are checked through one
    // instance per method, for example put_Completed through DeviceOperation and GetResults
    // through WriteOperation.
    const Slot slots[] = {
        {"IUnknown::QueryInterface", SlotOf(&wr::IUnknown::QueryInterface), 0},
        {"IUnknown::Release", SlotOf(&wr::IUnknown::Release), 2},
        {"IInspectable::GetTrustLevel", SlotOf(&wr::IInspectable::GetTrustLevel), 5},
        {"IAsyncInfo::get_Status", SlotOf(&wr::IAsyncInfo::get_Status), 7},
        {"IAsyncInfo::get_ErrorCode", SlotOf(&wr::IAsyncInfo::get_ErrorCode), 8},
        {"IAsyncInfo::Cancel", SlotOf(&wr::IAsyncInfo::Cancel), 9},
        {"IAsyncInfo::Close", SlotOf(&wr::IAsyncInfo::Close), 10},
        {"IClosable::Close", SlotOf(&wr::IClosable::Close), 6},
        {"IBuffer::get_Length", SlotOf(&wr::IBuffer::get_Length), 7},
        {"IBufferByteAccess::Buffer", SlotOf(&wr::IBufferByteAccess::Buffer), 3},
        {"TypedEventHandler::Invoke", SlotOf(&wr::ReceivedEventHandler::Invoke), 3},
        {"AsyncOperationCompletedHandler::Invoke",
         SlotOf(&wr::DeviceOperation::CompletedHandler::Invoke), 3},
        {"IAsyncOperation::put_Completed", SlotOf(&wr::DeviceOperation::put_Completed), 6},
        {"IAsyncOperation::GetResults", SlotOf(&wr::WriteOperation::GetResults), 8},
        {"IVectorView::GetAt", SlotOf(&wr::ServiceVector::GetAt), 6},
        {"IVectorView::get_Size", SlotOf(&wr::CharacteristicVector::get_Size), 7},
        {"Watcher::put_ScanningMode",
         SlotOf(&wr::IBluetoothLEAdvertisementWatcher::put_ScanningMode), 12},
        {"Watcher::Start", SlotOf(&wr::IBluetoothLEAdvertisementWatcher::Start), 17},
        {"Watcher::Stop", SlotOf(&wr::IBluetoothLEAdvertisementWatcher::Stop), 18},
        {"Watcher::add_Received", SlotOf(&wr::IBluetoothLEAdvertisementWatcher::add_Received), 19},
        {"Watcher::remove_Received", SlotOf(&wr::IBluetoothLEAdvertisementWatcher::remove_Received),
         20},
        {"Watcher::add_Stopped", SlotOf(&wr::IBluetoothLEAdvertisementWatcher::add_Stopped), 21},
        {"Watcher::remove_Stopped", SlotOf(&wr::IBluetoothLEAdvertisementWatcher::remove_Stopped),
         22},
        {"ReceivedEventArgs::get_BluetoothAddress",
         SlotOf(&wr::IBluetoothLEAdvertisementReceivedEventArgs::get_BluetoothAddress), 7},
        {"ReceivedEventArgs::get_Advertisement",
         SlotOf(&wr::IBluetoothLEAdvertisementReceivedEventArgs::get_Advertisement), 10},
        {"Advertisement::get_LocalName", SlotOf(&wr::IBluetoothLEAdvertisement::get_LocalName), 8},
        {"StoppedEventArgs::get_Error",
         SlotOf(&wr::IBluetoothLEAdvertisementWatcherStoppedEventArgs::get_Error), 6},
        {"DeviceStatics::FromBluetoothAddressAsync",
         SlotOf(&wr::IBluetoothLEDeviceStatics::FromBluetoothAddressAsync), 7},
        {"Device::get_Name", SlotOf(&wr::IBluetoothLEDevice::get_Name), 7},
        {"Device::get_ConnectionStatus", SlotOf(&wr::IBluetoothLEDevice::get_ConnectionStatus), 9},
        {"Device::add_ConnectionStatusChanged",
         SlotOf(&wr::IBluetoothLEDevice::add_ConnectionStatusChanged), 16},
        {"Device::remove_ConnectionStatusChanged",
         SlotOf(&wr::IBluetoothLEDevice::remove_ConnectionStatusChanged), 17},
        {"Device3::GetGattServicesWithCacheModeAsync",
         SlotOf(&wr::IBluetoothLEDevice3::GetGattServicesWithCacheModeAsync), 9},
        {"ServicesResult::get_Status", SlotOf(&wr::IGattDeviceServicesResult::get_Status), 6},
        {"ServicesResult::get_Services", SlotOf(&wr::IGattDeviceServicesResult::get_Services), 8},
        {"Service::get_Uuid", SlotOf(&wr::IGattDeviceService::get_Uuid), 9},
        {"Service3::GetCharacteristicsWithCacheModeAsync",
         SlotOf(&wr::IGattDeviceService3::GetCharacteristicsWithCacheModeAsync), 12},
        {"CharacteristicsResult::get_Status", SlotOf(&wr::IGattCharacteristicsResult::get_Status),
         6},
        {"CharacteristicsResult::get_Characteristics",
         SlotOf(&wr::IGattCharacteristicsResult::get_Characteristics), 8},
        {"Characteristic::get_Uuid", SlotOf(&wr::IGattCharacteristic::get_Uuid), 11},
        {"Characteristic::WriteClientCharacteristicConfigurationDescriptorAsync",
         SlotOf(&wr::IGattCharacteristic::WriteClientCharacteristicConfigurationDescriptorAsync),
         19},
        {"Characteristic::add_ValueChanged", SlotOf(&wr::IGattCharacteristic::add_ValueChanged),
         20},
        {"Characteristic::remove_ValueChanged",
         SlotOf(&wr::IGattCharacteristic::remove_ValueChanged), 21},
        {"AdapterStatics::GetDefaultAsync", SlotOf(&wr::IBluetoothAdapterStatics::GetDefaultAsync),
         8},
        {"Adapter::get_BluetoothAddress", SlotOf(&wr::IBluetoothAdapter::get_BluetoothAddress), 7},
        {"Adapter::GetRadioAsync", SlotOf(&wr::IBluetoothAdapter::GetRadioAsync), 13},
        {"Radio::get_State", SlotOf(&wr::IRadio::get_State), 9},
        {"ValueChangedEventArgs::get_CharacteristicValue",
         SlotOf(&wr::IGattValueChangedEventArgs::get_CharacteristicValue), 6},
    };
    for (const Slot& slot : slots) {
        // EXPECT lets the loop go on, so one run lists every misplaced method. A run of failures
        // within one interface points to the first of them: with one declaration missing before
        // Start, the watcher's methods from Start to remove_Stopped would read 16 to 21 instead of
        // 17 to 22.
        EXPECT_EQ(slot.actual, slot.expected) << slot.method;
    }
}

}  // namespace
