// Our own declarations of the Windows Runtime ABI the backend uses: COM-style interfaces of pure
// virtual functions (no virtual destructor), one vtable slot per method, in the order of the
// Windows metadata. Every slot up to the last one we call is declared; slots we never call are
// declared with a body that answers E_NOTIMPL, so that the fakes need not implement them (the
// platform's own objects bring their own vtables, so those bodies never run against them). The
// slot numbers in the comments count IUnknown's three and IInspectable's three slots; the
// backend's tests check them.
//
// Where the slot orders come from:
// - IUnknown, IInspectable, IAgileObject, IAsyncInfo, IClosable, IBuffer: MinGW-w64's unknwnbase.h,
//   inspectable.h, objidl.h, asyncinfo.h, windows.foundation.h and windows.storage.streams.h.
// - IBufferByteAccess: robuffer.h of the Windows SDK, as Microsoft's documentation gives it (one
//   method, Buffer).
// - IAsyncOperation`1, AsyncOperationCompletedHandler`1, TypedEventHandler`2, IVectorView`1: the
//   Windows.Foundation metadata as Wine's windows.foundation.idl declares it.
// - Windows.Devices.Bluetooth.Advertisement (watcher, received and stopped event arguments,
//   advertisement): Wine's upstream include/windows.devices.bluetooth.advertisement.idl.
// - Windows.Devices.Bluetooth (IBluetoothLEDeviceStatics, IBluetoothLEDevice, IBluetoothLEDevice3,
//   IBluetoothAdapterStatics, IBluetoothAdapter), Windows.Devices.Radios (IRadio)
//   and Windows.Devices.Bluetooth.GenericAttributeProfile (results, service, characteristic, value
//   changed arguments): the metadata order of the public projections (Wine's upstream
//   windows.devices.bluetooth*.idl and independent language bindings generated from the
//   Windows metadata agree), cross-checked with the member lists in Microsoft's documentation.
//
// Nothing here includes a Windows header, so these declarations, the glue on top of them and the
// test fakes also build and run on Linux.
#pragma once

#include <cstdint>
#include <string_view>

#include "ble/backends/winrt/winrt_iid.h"

#if defined(_WIN32)
// On 32-bit x86 a C++ member function defaults to a convention that passes `this` in a register,
// while COM methods take it on the stack and clean up their own arguments. A method declared
// without this macro would therefore break the call there, though the same mistake goes unnoticed
// on x64.
#define TROVALIN_WINRT_CALL __stdcall  // ignored on x64, where there is one calling convention
#else
#define TROVALIN_WINRT_CALL
#endif

namespace trovalin::ble::winrt {

using HResult = int32_t;

// HRESULT keeps its severity in the top bit, so success codes are zero or positive and failures
// are negative once read as a signed 32-bit number.
inline constexpr HResult kOk = 0;
// A success code although it is not zero: Failed(kFalse) is false, so a caller that must tell it
// from kOk has to compare the value itself.
inline constexpr HResult kFalse = 1;
// The literal does not fit a signed 32-bit integer, hence the cast: 0x80004001 is 2147500033
// unsigned and becomes -2147467263, which keeps the bit pattern and makes the sign test in Failed
// work.
inline constexpr HResult kNotImplemented = static_cast<HResult>(0x80004001);  // E_NOTIMPL
inline constexpr HResult kNoInterface = static_cast<HResult>(0x80004002);     // E_NOINTERFACE
inline constexpr HResult kPointer = static_cast<HResult>(0x80004003);         // E_POINTER
inline constexpr HResult kAbort = static_cast<HResult>(0x80004004);           // E_ABORT
inline constexpr HResult kFail = static_cast<HResult>(0x80004005);            // E_FAIL
inline constexpr HResult kIllegalMethodCall =
    static_cast<HResult>(0x8000000E);                                 // E_ILLEGAL_METHOD_CALL
inline constexpr HResult kBounds = static_cast<HResult>(0x8000000B);  // E_BOUNDS
inline constexpr HResult kClosed = static_cast<HResult>(0x80000013);  // RO_E_CLOSED
inline constexpr HResult kClassNotRegistered =
    static_cast<HResult>(0x80040154);  // REGDB_E_CLASSNOTREG

// Tests the severity bit through the sign: kOk (0) and kFalse (1) pass, while kBounds (0x8000000B)
// is negative and fails. Comparing with kOk instead would treat kFalse as an error.
constexpr bool Failed(HResult result) {
    return result < 0;
}

// HSTRING: an opaque handle, made and read only through the runtime's string functions.
struct HStringHeader;
using HString = HStringHeader*;

// The add_ methods fill this through a pointer and the remove_ methods take it by value, so its
// layout, a single 64-bit integer, is part of the ABI and must not gain members.
struct EventRegistrationToken {
    int64_t value = 0;
};

// The underlying type is fixed at 32 bits because get_Status writes through a pointer to this enum
// and the completed handler receives it by value. Started is the one state that is not final.
enum class AsyncStatus : int32_t { Started = 0, Completed = 1, Canceled = 2, Error = 3 };
// Uncached makes the system ask the device itself instead of answering from what it stored
// earlier. The backend passes it for both services and characteristics.
enum class BluetoothCacheMode : int32_t { Cached = 0, Uncached = 1 };

// ---- Foundation -----------------------------------------------------------------------------

struct IUnknown {
    // Each interface declares its own kIid, which hides the one it inherits. A new interface that
    // left it out would still compile, but would be queried under its base's IID and give a
    // pointer to the wrong vtable.
    static constexpr Iid kIid = ParseIid("00000000-0000-0000-c000-000000000046");
    // On success the pointer written to `object` carries a reference that the caller has to
    // release. The type is erased to void**, so the IID and the pointer type must be kept in step
    // by the caller.
    virtual HResult TROVALIN_WINRT_CALL QueryInterface(const Iid& iid, void** object) = 0;  // 0
    // By COM convention the returned count is meant for diagnostics and may be stale by the time
    // it is read, so no decision should rest on it.
    virtual uint32_t TROVALIN_WINRT_CALL AddRef() = 0;                                      // 1
    // Objects end their life here, not through delete on an interface pointer. A virtual
    // destructor would take vtable entries of its own and push the slots of derived interfaces out
    // of place.
    virtual uint32_t TROVALIN_WINRT_CALL Release() = 0;                                     // 2
};

// Fills slots 3 to 5, so the first method of an interface derived from it is slot 6. Interfaces
// derived straight from IUnknown, such as IBufferByteAccess and the handlers, begin at slot 3.
struct IInspectable : IUnknown {
    static constexpr Iid kIid = ParseIid("af86e2e0-b12d-4c6a-9c5a-d7aa65101e90");
    // The default bodies leave their out parameters untouched, so a caller has to look at the
    // HRESULT before it reads the result.
    virtual HResult TROVALIN_WINRT_CALL GetIids(uint32_t*, Iid**) { return kNotImplemented; }  // 3
    virtual HResult TROVALIN_WINRT_CALL GetRuntimeClassName(HString*) {                        // 4
        return kNotImplemented;
    }
    virtual HResult TROVALIN_WINRT_CALL GetTrustLevel(int32_t*) { return kNotImplemented; }  // 5
};

// Marks an object that may be called from any apartment: handlers answer it.
struct IAgileObject : IUnknown {
    // The interface adds no method and no slot. Its whole meaning lies in whether QueryInterface
    // succeeds for this IID.
    static constexpr Iid kIid = ParseIid("94ea2b94-e9cc-49e0-c0ff-ee64ca8f5b90");
};

// IAsyncOperation below does not derive from this interface, so an operation's status, error and
// cancellation are reached by querying the operation for it.
struct IAsyncInfo : IInspectable {
    static constexpr Iid kIid = ParseIid("00000036-0000-0000-c000-000000000046");
    virtual HResult TROVALIN_WINRT_CALL get_Id(uint32_t*) { return kNotImplemented; }  // 6
    // Reports the state at the moment of the call. A Started operation may finish right
    // afterwards, so the value can be out of date unless it is a final state.
    virtual HResult TROVALIN_WINRT_CALL get_Status(AsyncStatus* status) = 0;           // 7
    // Two results are in play: the returned HRESULT says whether this call worked, and `errorCode`
    // says why the operation itself failed.
    virtual HResult TROVALIN_WINRT_CALL get_ErrorCode(HResult* errorCode) = 0;         // 8
    // A request, not a guarantee: the operation may still end as Completed if it was nearly done,
    // so the final state has to be read from the status.
    virtual HResult TROVALIN_WINRT_CALL Cancel() = 0;                                  // 9
    // Lets the operation drop its resources. It is meant for an operation that has reached a final
    // state.
    virtual HResult TROVALIN_WINRT_CALL Close() = 0;                                   // 10
};

// Its Close sits in slot 6, whereas IAsyncInfo::Close sits in slot 10. The two interfaces are
// unrelated, so one cannot stand in for the other.
struct IClosable : IInspectable {
    static constexpr Iid kIid = ParseIid("30d5a829-7fa4-4026-83bb-d75bae4ea99e");
    virtual HResult TROVALIN_WINRT_CALL Close() = 0;  // 6
};

// Windows.Storage.Streams.IBuffer.
struct IBuffer : IInspectable {
    // This IID and that of IBufferByteAccess differ in a single digit of the first group, 905a0fe0
    // here and 905a0fef there, so take care when copying either.
    static constexpr Iid kIid = ParseIid("905a0fe0-bc53-11df-8c49-001e4fc686da");
    virtual HResult TROVALIN_WINRT_CALL get_Capacity(uint32_t*) { return kNotImplemented; }  // 6
    // Counts the bytes in use, which may be fewer than the capacity. It is the number to use when
    // copying the contents.
    virtual HResult TROVALIN_WINRT_CALL get_Length(uint32_t* length) = 0;                    // 7
    virtual HResult TROVALIN_WINRT_CALL put_Length(uint32_t) { return kNotImplemented; }     // 8
};

// Windows::Storage::Streams::IBufferByteAccess (robuffer.h): the buffer's bytes in place.
struct IBufferByteAccess : IUnknown {
    static constexpr Iid kIid = ParseIid("905a0fef-bc53-11df-8c49-001e4fc686da");
    // The pointer leads into the buffer's own memory and carries no reference. It stays good only
    // while the buffer is held, and the length has to come from IBuffer::get_Length.
    virtual HResult TROVALIN_WINRT_CALL Buffer(uint8_t** bytes) = 0;  // 3
};

// Instances of the generic interfaces. `Tag::kIid` is the instance's IID, computed from its
// signature (winrt_iid.h); Result is what the instance's methods hand out (an interface pointer or
// an enumeration).

template <typename Sender, typename Args, typename Tag>
struct ITypedEventHandler : IUnknown {
    // Sender and Args do not enter into this value, so nothing makes the compiler check that the
    // Tag's signature fits them. An alias with the wrong Tag builds, but the handler then answers
    // to another event's IID.
    static constexpr Iid kIid = Tag::kIid;
    // Both pointers are lent for the length of the call, and a handler that keeps one must add a
    // reference. Failure goes back as an HRESULT, because a C++ exception must not cross the ABI.
    virtual HResult TROVALIN_WINRT_CALL Invoke(Sender* sender, Args* args) = 0;  // 3
};

// Declared ahead because the two templates refer to each other: the handler's Invoke takes the
// operation, and the operation's put_Completed takes the handler.
template <typename Result, typename Tag>
struct IAsyncOperation;

template <typename Result, typename Tag>
struct IAsyncOperationCompletedHandler : IUnknown {
    // An operation and its completed handler are different generic interfaces with different IIDs,
    // so one Tag supplies both: kIid for the operation and kHandlerIid here.
    static constexpr Iid kIid = Tag::kHandlerIid;
    // `status` is the final state and does not carry the result. On Completed the handler or the
    // waiting thread fetches that with GetResults on the operation.
    virtual HResult TROVALIN_WINRT_CALL Invoke(IAsyncOperation<Result, Tag>* operation,
                                               AsyncStatus status) = 0;  // 3
};

template <typename Result, typename Tag>
struct IAsyncOperation : IInspectable {
    // The Tag also makes each instance a distinct C++ type, so operations with the same Result but
    // different Tags cannot be mixed up.
    static constexpr Iid kIid = Tag::kIid;
    using ResultType = Result;
    using CompletedHandler = IAsyncOperationCompletedHandler<Result, Tag>;
    // Accepts a handler once per operation. If the operation has already finished, the handler is
    // still called, possibly before this call returns, so whatever the handler uses must be ready
    // beforehand.
    virtual HResult TROVALIN_WINRT_CALL put_Completed(CompletedHandler* handler) = 0;   // 6
    // A handler pointer returned here comes with its own reference, which the caller has to
    // release.
    virtual HResult TROVALIN_WINRT_CALL get_Completed(CompletedHandler** handler) = 0;  // 7
    // Meant to be called after completion. The parameter type follows Result: RadioOperation takes
    // an IRadio** and hands over a reference, while WriteOperation takes an int32_t*. A successful
    // call may still yield a null interface pointer, as DefaultAdapter allows for.
    virtual HResult TROVALIN_WINRT_CALL GetResults(Result* results) = 0;                // 8
};

template <typename Element, typename Tag>
struct IVectorView : IInspectable {
    // As with the handlers, the element type does not decide the IID. The Tag must be built from
    // the signature of the class that Element is the default interface of.
    static constexpr Iid kIid = Tag::kIid;
    // Valid indexes run from 0 to the size minus 1, and one past the end answers kBounds. With an
    // interface element `item` is a pointer to a pointer, and the reference stored there belongs
    // to the caller.
    virtual HResult TROVALIN_WINRT_CALL GetAt(uint32_t index, Element* item) = 0;  // 6
    virtual HResult TROVALIN_WINRT_CALL get_Size(uint32_t* size) = 0;              // 7
    // The last parameter is a Windows Runtime boolean, which is one byte wide, hence uint8_t.
    virtual HResult TROVALIN_WINRT_CALL IndexOf(Element, uint32_t*, uint8_t*) {    // 8
        return kNotImplemented;
    }
    // Start index and capacity come first, followed by the caller's array and the number of
    // elements written to it.
    virtual HResult TROVALIN_WINRT_CALL GetMany(uint32_t, uint32_t, Element*, uint32_t*) {  // 9
        return kNotImplemented;
    }
};

// ---- Signatures of the types that parameterise the instances ---------------------------------

namespace signature {
// A plain Object argument has no class name or default interface, so it needs this fixed text in
// place of a RuntimeClass signature. ConnectionStatusHandlerTag uses it for the event's second
// argument.
inline constexpr TypeSignature kObject = Fundamental("cinterface(IInspectable)");
// A class signature joins the full class name and the IID of its default interface, here the same
// value as IBluetoothLEAdvertisementWatcher::kIid. The instance IIDs are hashed from this text, so
// one wrong character still compiles but gives an IID the platform does not know.
inline constexpr TypeSignature kWatcher =
    RuntimeClass("Windows.Devices.Bluetooth.Advertisement.BluetoothLEAdvertisementWatcher",
                 "a6ac336f-f3d3-4297-8d6c-c81ea6623f40");
// The IID repeats IBluetoothLEAdvertisementReceivedEventArgs::kIid. The two literals are separate,
// so a change to one must be made to the other.
inline constexpr TypeSignature kReceivedEventArgs = RuntimeClass(
    "Windows.Devices.Bluetooth.Advertisement.BluetoothLEAdvertisementReceivedEventArgs",
    "27987ddf-e596-41be-8d43-9e6731d4a913");
// Names the watcher's stopped arguments. Its IID is the one of
// IBluetoothLEAdvertisementWatcherStoppedEventArgs below.
inline constexpr TypeSignature kStoppedEventArgs = RuntimeClass(
    "Windows.Devices.Bluetooth.Advertisement.BluetoothLEAdvertisementWatcherStoppedEventArgs",
    "dd40f84d-e7b9-43e3-9c04-0685d085fd8c");
// Uses the IID of IBluetoothLEDevice, the default interface. IBluetoothLEDevice3 belongs to the
// same class but must not appear in the signature.
inline constexpr TypeSignature kDevice = RuntimeClass("Windows.Devices.Bluetooth.BluetoothLEDevice",
                                                      "b5ee2f7b-4ad8-4642-ac48-80a0b500e887");
inline constexpr TypeSignature kServicesResult =
    RuntimeClass("Windows.Devices.Bluetooth.GenericAttributeProfile.GattDeviceServicesResult",
                 "171dd3ee-016d-419d-838a-576cf475a3d8");
// The default interface is IGattDeviceService, so its IID goes in here even though characteristics
// are fetched through IGattDeviceService3.
inline constexpr TypeSignature kService =
    RuntimeClass("Windows.Devices.Bluetooth.GenericAttributeProfile.GattDeviceService",
                 "ac7b7c05-b33c-47cf-990f-6b8f5577df71");
inline constexpr TypeSignature kCharacteristicsResult =
    RuntimeClass("Windows.Devices.Bluetooth.GenericAttributeProfile.GattCharacteristicsResult",
                 "1194945c-b257-4f3e-9db7-f68bc9a9aef2");
inline constexpr TypeSignature kCharacteristic =
    RuntimeClass("Windows.Devices.Bluetooth.GenericAttributeProfile.GattCharacteristic",
                 "59cb50c1-5934-4f68-a198-eb864fa44e6b");
inline constexpr TypeSignature kValueChangedEventArgs =
    RuntimeClass("Windows.Devices.Bluetooth.GenericAttributeProfile.GattValueChangedEventArgs",
                 "d21bdb54-06e3-4ed8-a263-acfac8ba7313");
// An enumeration's signature is its name and its underlying integer type, so there is no IID to
// pass. The results of a WriteOperation are plain numbers for the same reason.
inline constexpr TypeSignature kCommunicationStatus =
    Enumeration("Windows.Devices.Bluetooth.GenericAttributeProfile.GattCommunicationStatus");
inline constexpr TypeSignature kAdapter = RuntimeClass("Windows.Devices.Bluetooth.BluetoothAdapter",
                                                       "7974f04c-5f7a-4a34-9225-a855f84b1a8b");
// The IID is that of IRadio, which is declared with the adapter interfaces near the end.
inline constexpr TypeSignature kRadio =
    RuntimeClass("Windows.Devices.Radios.Radio", "252118df-b33e-416a-875f-1cf38ae2d83e");
}  // namespace signature

// The runtime classes the backend activates.
inline constexpr std::u16string_view kWatcherClass =
    u"Windows.Devices.Bluetooth.Advertisement.BluetoothLEAdvertisementWatcher";
// Used to fetch the class's activation factory, where its static methods live, as is the adapter
// name below. The watcher class above is instantiated directly instead. The text is UTF-16 because
// that is what an HSTRING holds.
inline constexpr std::u16string_view kDeviceClass = u"Windows.Devices.Bluetooth.BluetoothLEDevice";
inline constexpr std::u16string_view kAdapterClass = u"Windows.Devices.Bluetooth.BluetoothAdapter";

// ---- Windows.Devices.Bluetooth.Advertisement ------------------------------------------------

struct IBluetoothLEAdvertisementWatcher;
// The aliases and method signatures below use these types through pointers, so an incomplete type
// is enough until the full declaration.
struct IBluetoothLEAdvertisementReceivedEventArgs;
struct IBluetoothLEAdvertisementWatcherStoppedEventArgs;

// The order of the arguments is part of the signature: the sender's class first, then the
// arguments' class. Swapping them would produce a different IID.
struct ReceivedHandlerTag {
    static constexpr Iid kIid = ParameterizedIid(
        generic::kTypedEventHandler, {signature::kWatcher, signature::kReceivedEventArgs});
};
// Differs from ReceivedHandlerTag in the second argument alone, which is enough to give an
// unrelated IID. A handler object for one event is therefore not accepted for the other.
struct StoppedHandlerTag {
    static constexpr Iid kIid = ParameterizedIid(
        generic::kTypedEventHandler, {signature::kWatcher, signature::kStoppedEventArgs});
};
using ReceivedEventHandler =
    ITypedEventHandler<IBluetoothLEAdvertisementWatcher, IBluetoothLEAdvertisementReceivedEventArgs,
                       ReceivedHandlerTag>;
using StoppedEventHandler =
    ITypedEventHandler<IBluetoothLEAdvertisementWatcher,
                       IBluetoothLEAdvertisementWatcherStoppedEventArgs, StoppedHandlerTag>;

struct IBluetoothLEAdvertisement : IInspectable {
    static constexpr Iid kIid = ParseIid("066fb2b7-33d1-4e7d-8367-cf81d0f79653");
    // The real parameter is a pointer to a boxed value. As the slot is never called, void** is
    // enough: the slot's position matters here, not its type.
    virtual HResult TROVALIN_WINRT_CALL get_Flags(void**) { return kNotImplemented; }  // 6
    virtual HResult TROVALIN_WINRT_CALL put_Flags(void*) { return kNotImplemented; }   // 7
    // The string handle passes to the caller, who must free it through the runtime. A null handle
    // is the runtime's way of writing the empty string.
    virtual HResult TROVALIN_WINRT_CALL get_LocalName(HString* name) = 0;              // 8
};

struct IBluetoothLEAdvertisementReceivedEventArgs : IInspectable {
    static constexpr Iid kIid = ParseIid("27987ddf-e596-41be-8d43-9e6731d4a913");
    virtual HResult TROVALIN_WINRT_CALL get_RawSignalStrengthInDBm(int16_t*) {  // 6
        return kNotImplemented;
    }
    // A Bluetooth address has 48 bits, held in the low part of the 64-bit number.
    virtual HResult TROVALIN_WINRT_CALL get_BluetoothAddress(uint64_t* address) = 0;  // 7
    virtual HResult TROVALIN_WINRT_CALL get_AdvertisementType(int32_t*) {             // 8
        return kNotImplemented;
    }
    // A Windows Runtime DateTime is a structure around one 64-bit tick count, so int64_t* has the
    // same shape.
    virtual HResult TROVALIN_WINRT_CALL get_Timestamp(int64_t*) { return kNotImplemented; }  // 9
    // Hands over a new reference to the advertisement, so the caller has to release it.
    virtual HResult TROVALIN_WINRT_CALL
    get_Advertisement(IBluetoothLEAdvertisement** advertisement) = 0;  // 10
};

struct IBluetoothLEAdvertisementWatcherStoppedEventArgs : IInspectable {
    static constexpr Iid kIid = ParseIid("dd40f84d-e7b9-43e3-9c04-0685d085fd8c");
    // The value is an enumeration passed as its 32-bit number, where 0 means that the watcher
    // stopped without an error.
    virtual HResult TROVALIN_WINRT_CALL get_Error(int32_t* error) = 0;  // 6
};

struct IBluetoothLEAdvertisementWatcher : IInspectable {
    static constexpr Iid kIid = ParseIid("a6ac336f-f3d3-4297-8d6c-c81ea6623f40");
    // Slots 6 to 11 are not called by the backend but hold the later ones in place. If one
    // declaration before Start were dropped, Start would move from slot 17 to 16, and calling it
    // on the platform's object would run put_AdvertisementFilter.
    virtual HResult TROVALIN_WINRT_CALL get_MinSamplingInterval(int64_t*) {  // 6
        return kNotImplemented;
    }
    virtual HResult TROVALIN_WINRT_CALL get_MaxSamplingInterval(int64_t*) {  // 7
        return kNotImplemented;
    }
    virtual HResult TROVALIN_WINRT_CALL get_MinOutOfRangeTimeout(int64_t*) {  // 8
        return kNotImplemented;
    }
    virtual HResult TROVALIN_WINRT_CALL get_MaxOutOfRangeTimeout(int64_t*) {  // 9
        return kNotImplemented;
    }
    virtual HResult TROVALIN_WINRT_CALL get_Status(int32_t*) { return kNotImplemented; }  // 10
    virtual HResult TROVALIN_WINRT_CALL get_ScanningMode(int32_t*) {                      // 11
        return kNotImplemented;
    }
    // Takes the enumeration's number by value. WinrtWatcher casts its own enum straight to it, so
    // the two sets of numbers must agree.
    virtual HResult TROVALIN_WINRT_CALL put_ScanningMode(int32_t mode) = 0;  // 12
    virtual HResult TROVALIN_WINRT_CALL get_SignalStrengthFilter(void**) {   // 13
        return kNotImplemented;
    }
    virtual HResult TROVALIN_WINRT_CALL put_SignalStrengthFilter(void*) {  // 14
        return kNotImplemented;
    }
    virtual HResult TROVALIN_WINRT_CALL get_AdvertisementFilter(void**) {  // 15
        return kNotImplemented;
    }
    virtual HResult TROVALIN_WINRT_CALL put_AdvertisementFilter(void*) {  // 16
        return kNotImplemented;
    }
    // Advertisements may arrive as soon as this is called, so handlers added later can miss the
    // first ones.
    virtual HResult TROVALIN_WINRT_CALL Start() = 0;  // 17
    virtual HResult TROVALIN_WINRT_CALL Stop() = 0;   // 18
    // The watcher keeps its own reference to the handler, so the caller may drop its own
    // afterwards. The token is the one key to removing the registration.
    virtual HResult TROVALIN_WINRT_CALL add_Received(ReceivedEventHandler* handler,
                                                     EventRegistrationToken* token) = 0;    // 19
    // Takes the token by value, and it must be one that add_Received on the same watcher gave out.
    // Tokens from add_Stopped belong to another event.
    virtual HResult TROVALIN_WINRT_CALL remove_Received(EventRegistrationToken token) = 0;  // 20
    // The event covers both a requested stop and a scan that the system ended by itself. get_Error
    // on the arguments tells them apart.
    virtual HResult TROVALIN_WINRT_CALL add_Stopped(StoppedEventHandler* handler,
                                                    EventRegistrationToken* token) = 0;    // 21
    virtual HResult TROVALIN_WINRT_CALL remove_Stopped(EventRegistrationToken token) = 0;  // 22
};

// ---- Windows.Devices.Bluetooth.GenericAttributeProfile ----------------------------------------

struct IGattDeviceService;
// Declared ahead for the vector and operation aliases, which need no more than pointers to these
// types.
struct IGattCharacteristic;
struct IGattDeviceServicesResult;
struct IGattCharacteristicsResult;
struct IGattValueChangedEventArgs;
struct IBluetoothLEDevice;

// Holds no kHandlerIid, unlike the operation tags, because a vector view is read directly and has
// no completed handler.
struct ServiceVectorTag {
    static constexpr Iid kIid = ParameterizedIid(generic::kVectorView, {signature::kService});
};
struct CharacteristicVectorTag {
    static constexpr Iid kIid =
        ParameterizedIid(generic::kVectorView, {signature::kCharacteristic});
};
using ServiceVector = IVectorView<IGattDeviceService*, ServiceVectorTag>;
using CharacteristicVector = IVectorView<IGattCharacteristic*, CharacteristicVectorTag>;

// Both IIDs are built from the same argument and differ in the generic interface they start from.
// When a tag is copied for a new operation, both lines need the new signature.
struct ServicesOperationTag {
    static constexpr Iid kIid =
        ParameterizedIid(generic::kAsyncOperation, {signature::kServicesResult});
    static constexpr Iid kHandlerIid =
        ParameterizedIid(generic::kAsyncOperationCompletedHandler, {signature::kServicesResult});
};
struct CharacteristicsOperationTag {
    static constexpr Iid kIid =
        ParameterizedIid(generic::kAsyncOperation, {signature::kCharacteristicsResult});
    static constexpr Iid kHandlerIid = ParameterizedIid(generic::kAsyncOperationCompletedHandler,
                                                        {signature::kCharacteristicsResult});
};
// The argument is an enumeration, so this operation's GetResults delivers a 32-bit status and no
// object to release.
struct WriteOperationTag {
    static constexpr Iid kIid =
        ParameterizedIid(generic::kAsyncOperation, {signature::kCommunicationStatus});
    static constexpr Iid kHandlerIid = ParameterizedIid(generic::kAsyncOperationCompletedHandler,
                                                        {signature::kCommunicationStatus});
};
struct DeviceOperationTag {
    static constexpr Iid kIid = ParameterizedIid(generic::kAsyncOperation, {signature::kDevice});
    static constexpr Iid kHandlerIid =
        ParameterizedIid(generic::kAsyncOperationCompletedHandler, {signature::kDevice});
};
// The sender is the characteristic, not the service or the device, matching the first argument of
// ValueChangedEventHandler's Invoke.
struct ValueChangedHandlerTag {
    static constexpr Iid kIid =
        ParameterizedIid(generic::kTypedEventHandler,
                         {signature::kCharacteristic, signature::kValueChangedEventArgs});
};
// The second argument is a plain Object because this event carries no data of its own. A handler
// has to ask the device for the new status.
struct ConnectionStatusHandlerTag {
    static constexpr Iid kIid =
        ParameterizedIid(generic::kTypedEventHandler, {signature::kDevice, signature::kObject});
};

using ServicesOperation = IAsyncOperation<IGattDeviceServicesResult*, ServicesOperationTag>;
using CharacteristicsOperation =
    IAsyncOperation<IGattCharacteristicsResult*, CharacteristicsOperationTag>;
// GattCommunicationStatus, an enumeration of 32-bit values.
using WriteOperation = IAsyncOperation<int32_t, WriteOperationTag>;
using DeviceOperation = IAsyncOperation<IBluetoothLEDevice*, DeviceOperationTag>;
using ValueChangedEventHandler =
    ITypedEventHandler<IGattCharacteristic, IGattValueChangedEventArgs, ValueChangedHandlerTag>;
using ConnectionStatusEventHandler =
    ITypedEventHandler<IBluetoothLEDevice, IInspectable, ConnectionStatusHandlerTag>;

struct IGattDeviceServicesResult : IInspectable {
    static constexpr Iid kIid = ParseIid("171dd3ee-016d-419d-838a-576cf475a3d8");
    // Tells how the exchange with the device went, separately from the HRESULT, which covers just
    // the getter. Read it before get_Services, since a list is expected after success alone.
    virtual HResult TROVALIN_WINRT_CALL get_Status(int32_t* status) = 0;                       // 6
    virtual HResult TROVALIN_WINRT_CALL get_ProtocolError(void**) { return kNotImplemented; }  // 7
    // Hands over a reference to a view of the services. Each element fetched from the view is a
    // reference of its own.
    virtual HResult TROVALIN_WINRT_CALL get_Services(ServiceVector** services) = 0;            // 8
};

struct IGattCharacteristicsResult : IInspectable {
    static constexpr Iid kIid = ParseIid("1194945c-b257-4f3e-9db7-f68bc9a9aef2");
    virtual HResult TROVALIN_WINRT_CALL get_Status(int32_t* status) = 0;                       // 6
    virtual HResult TROVALIN_WINRT_CALL get_ProtocolError(void**) { return kNotImplemented; }  // 7
    // The counterpart of get_Services in the same slot, but for another element type, so the two
    // result interfaces are not interchangeable.
    virtual HResult TROVALIN_WINRT_CALL
    get_Characteristics(CharacteristicVector** characteristics) = 0;  // 8
};

struct IGattDeviceService : IInspectable {
    static constexpr Iid kIid = ParseIid("ac7b7c05-b33c-47cf-990f-6b8f5577df71");
    // The identifier is passed by value, all 16 bytes of it. Service UUIDs and interface IDs share
    // the GUID layout, which is why Iid serves for both.
    virtual HResult TROVALIN_WINRT_CALL GetCharacteristics(Iid, void**) {  // 6
        return kNotImplemented;
    }
    virtual HResult TROVALIN_WINRT_CALL GetIncludedServices(Iid, void**) {  // 7
        return kNotImplemented;
    }
    virtual HResult TROVALIN_WINRT_CALL get_DeviceId(HString*) { return kNotImplemented; }  // 8
    // Writes 16 bytes into the caller's Iid. This is the service's Bluetooth UUID and has nothing
    // to do with kIid above.
    virtual HResult TROVALIN_WINRT_CALL get_Uuid(Iid* uuid) = 0;                            // 9
};

// A further interface of the service class with its own vtable, so its slots start at 6 again. It
// is reached by QueryInterface, and casting an IGattDeviceService pointer to it would call the
// wrong methods.
struct IGattDeviceService3 : IInspectable {
    static constexpr Iid kIid = ParseIid("b293a950-0c53-437c-a9b3-5c3210c6e569");
    virtual HResult TROVALIN_WINRT_CALL get_DeviceAccessInformation(void**) {  // 6
        return kNotImplemented;
    }
    virtual HResult TROVALIN_WINRT_CALL get_Session(void**) { return kNotImplemented; }  // 7
    virtual HResult TROVALIN_WINRT_CALL get_SharingMode(int32_t*) {                      // 8
        return kNotImplemented;
    }
    virtual HResult TROVALIN_WINRT_CALL RequestAccessAsync(void**) {  // 9
        return kNotImplemented;
    }
    // The sharing mode is an enumeration passed as its 32-bit number.
    virtual HResult TROVALIN_WINRT_CALL OpenAsync(int32_t, void**) {
        return kNotImplemented;
    }                                                                      // 10
    // The overload without a cache mode. Overloads have separate names in the metadata and
    // separate slots, so this one must stay in front of the next.
    virtual HResult TROVALIN_WINRT_CALL GetCharacteristicsAsync(void**) {  // 11
        return kNotImplemented;
    }
    // A success HRESULT means that the query was started. The characteristics and the status of
    // the exchange come later, through the operation.
    virtual HResult TROVALIN_WINRT_CALL GetCharacteristicsWithCacheModeAsync(
        BluetoothCacheMode mode, CharacteristicsOperation** operation) = 0;  // 12
};

struct IGattValueChangedEventArgs : IInspectable {
    static constexpr Iid kIid = ParseIid("d21bdb54-06e3-4ed8-a263-acfac8ba7313");
    // Hands over a reference to the buffer. Its bytes are then reached by querying it for
    // IBufferByteAccess.
    virtual HResult TROVALIN_WINRT_CALL get_CharacteristicValue(IBuffer** value) = 0;  // 6
};

struct IGattCharacteristic : IInspectable {
    static constexpr Iid kIid = ParseIid("59cb50c1-5934-4f68-a198-eb864fa44e6b");
    virtual HResult TROVALIN_WINRT_CALL GetDescriptors(Iid, void**) {
        return kNotImplemented;
    }                                                                              // 6
    // The properties are a set of flags, which the Windows Runtime stores unsigned, while ordinary
    // enumerations such as the protection level below are signed.
    virtual HResult TROVALIN_WINRT_CALL get_CharacteristicProperties(uint32_t*) {  // 7
        return kNotImplemented;
    }
    virtual HResult TROVALIN_WINRT_CALL get_ProtectionLevel(int32_t*) {  // 8
        return kNotImplemented;
    }
    virtual HResult TROVALIN_WINRT_CALL put_ProtectionLevel(int32_t) {  // 9
        return kNotImplemented;
    }
    virtual HResult TROVALIN_WINRT_CALL get_UserDescription(HString*) {  // 10
        return kNotImplemented;
    }
    // Slot 11 here but slot 9 in IGattDeviceService: the same name does not mean the same place in
    // the vtable.
    virtual HResult TROVALIN_WINRT_CALL get_Uuid(Iid* uuid) = 0;          // 11
    virtual HResult TROVALIN_WINRT_CALL get_AttributeHandle(uint16_t*) {  // 12
        return kNotImplemented;
    }
    virtual HResult TROVALIN_WINRT_CALL get_PresentationFormats(void**) {  // 13
        return kNotImplemented;
    }
    virtual HResult TROVALIN_WINRT_CALL ReadValueAsync(void**) { return kNotImplemented; }  // 14
    virtual HResult TROVALIN_WINRT_CALL ReadValueWithCacheModeAsync(int32_t, void**) {      // 15
        return kNotImplemented;
    }
    // The plain write comes before the one with an option, again as two slots for what projections
    // show as one overloaded method.
    virtual HResult TROVALIN_WINRT_CALL WriteValueAsync(IBuffer*, void**) {  // 16
        return kNotImplemented;
    }
    virtual HResult TROVALIN_WINRT_CALL WriteValueWithOptionAsync(IBuffer*, int32_t,
                                                                  void**) {  // 17
        return kNotImplemented;
    }
    virtual HResult TROVALIN_WINRT_CALL
    ReadClientCharacteristicConfigurationDescriptorAsync(void**) {  // 18
        return kNotImplemented;
    }
    // Writes the descriptor by which a client asks the device for notifications or indications.
    // The HRESULT covers the start of the write, and the device's answer is the status that the
    // operation delivers.
    virtual HResult TROVALIN_WINRT_CALL WriteClientCharacteristicConfigurationDescriptorAsync(
        int32_t value, WriteOperation** operation) = 0;  // 19
    // Registering a handler does not by itself make the device send values, as that takes the
    // descriptor write above. Adding the handler before that write avoids missing the first value.
    virtual HResult TROVALIN_WINRT_CALL add_ValueChanged(ValueChangedEventHandler* handler,
                                                         EventRegistrationToken* token) = 0;  // 20
    virtual HResult TROVALIN_WINRT_CALL
    remove_ValueChanged(EventRegistrationToken token) = 0;  // 21
};

// ---- Windows.Devices.Bluetooth ----------------------------------------------------------------

struct IBluetoothLEDevice : IInspectable {
    static constexpr Iid kIid = ParseIid("b5ee2f7b-4ad8-4642-ac48-80a0b500e887");
    virtual HResult TROVALIN_WINRT_CALL get_DeviceId(HString*) { return kNotImplemented; }    // 6
    virtual HResult TROVALIN_WINRT_CALL get_Name(HString* name) = 0;                          // 7
    // Returns its list directly rather than through an operation. The backend uses
    // GetGattServicesWithCacheModeAsync on IBluetoothLEDevice3 instead.
    virtual HResult TROVALIN_WINRT_CALL get_GattServices(void**) { return kNotImplemented; }  // 8
    // The value is an enumeration: 0 for disconnected and 1 for connected.
    virtual HResult TROVALIN_WINRT_CALL get_ConnectionStatus(int32_t* status) = 0;            // 9
    virtual HResult TROVALIN_WINRT_CALL get_BluetoothAddress(uint64_t*) {                     // 10
        return kNotImplemented;
    }
    virtual HResult TROVALIN_WINRT_CALL GetGattService(Iid, void**) {
        return kNotImplemented;
    }                                                                                      // 11
    // The handler type is left as void* because the slot is never called. Calling it would first
    // need a tag and an alias like ConnectionStatusEventHandler, so that the handler has the right
    // IID.
    virtual HResult TROVALIN_WINRT_CALL add_NameChanged(void*, EventRegistrationToken*) {  // 12
        return kNotImplemented;
    }
    virtual HResult TROVALIN_WINRT_CALL remove_NameChanged(EventRegistrationToken) {  // 13
        return kNotImplemented;
    }
    virtual HResult TROVALIN_WINRT_CALL add_GattServicesChanged(void*,
                                                                EventRegistrationToken*) {  // 14
        return kNotImplemented;
    }
    virtual HResult TROVALIN_WINRT_CALL remove_GattServicesChanged(EventRegistrationToken) {  // 15
        return kNotImplemented;
    }
    // The handler gets the device as sender and nothing useful as second argument, so it learns
    // the new state by calling get_ConnectionStatus.
    virtual HResult TROVALIN_WINRT_CALL add_ConnectionStatusChanged(
        ConnectionStatusEventHandler* handler, EventRegistrationToken* token) = 0;  // 16
    virtual HResult TROVALIN_WINRT_CALL
    remove_ConnectionStatusChanged(EventRegistrationToken token) = 0;  // 17
};

// Another interface of the device class with a vtable of its own, reached by QueryInterface from
// IBluetoothLEDevice.
struct IBluetoothLEDevice3 : IInspectable {
    static constexpr Iid kIid = ParseIid("aee9e493-44ac-40dc-af33-b2c13c01ca46");
    virtual HResult TROVALIN_WINRT_CALL get_DeviceAccessInformation(void**) {  // 6
        return kNotImplemented;
    }
    virtual HResult TROVALIN_WINRT_CALL RequestAccessAsync(void**) {  // 7
        return kNotImplemented;
    }
    virtual HResult TROVALIN_WINRT_CALL GetGattServicesAsync(void**) {  // 8
        return kNotImplemented;
    }
    // Slot 9 follows the overload without a cache mode in slot 8. The operation delivers an
    // IGattDeviceServicesResult, whose status must be read before its services.
    virtual HResult TROVALIN_WINRT_CALL GetGattServicesWithCacheModeAsync(
        BluetoothCacheMode mode, ServicesOperation** operation) = 0;  // 9
};

// Implemented by the class's activation factory and not by device objects, so it is requested from
// the factory under this IID.
struct IBluetoothLEDeviceStatics : IInspectable {
    static constexpr Iid kIid = ParseIid("c8cf1a19-f0b6-4bf0-8689-41303de2d9f4");
    virtual HResult TROVALIN_WINRT_CALL FromIdAsync(HString, void**) {  // 6
        return kNotImplemented;
    }
    // The operation can complete successfully with a null device, so callers have to test the
    // result as well as the HRESULT.
    virtual HResult TROVALIN_WINRT_CALL
    FromBluetoothAddressAsync(uint64_t address, DeviceOperation** operation) = 0;  // 7
};

// ---- Windows.Devices.Bluetooth.BluetoothAdapter and Windows.Devices.Radios -------------------

// Windows.Devices.Radios.RadioState.
enum class RadioState : int32_t { Unknown = 0, On = 1, Off = 2, Disabled = 3 };

struct IBluetoothAdapter;
struct IRadio;

// One tag per result class: adapter and radio operations have the same vtable shape, but the
// platform tells them and their handlers apart by IID.
struct AdapterOperationTag {
    static constexpr Iid kIid = ParameterizedIid(generic::kAsyncOperation, {signature::kAdapter});
    static constexpr Iid kHandlerIid =
        ParameterizedIid(generic::kAsyncOperationCompletedHandler, {signature::kAdapter});
};
struct RadioOperationTag {
    static constexpr Iid kIid = ParameterizedIid(generic::kAsyncOperation, {signature::kRadio});
    static constexpr Iid kHandlerIid =
        ParameterizedIid(generic::kAsyncOperationCompletedHandler, {signature::kRadio});
};
using AdapterOperation = IAsyncOperation<IBluetoothAdapter*, AdapterOperationTag>;
using RadioOperation = IAsyncOperation<IRadio*, RadioOperationTag>;

struct IRadio : IInspectable {
    static constexpr Iid kIid = ParseIid("252118df-b33e-416a-875f-1cf38ae2d83e");
    // Takes the wanted radio state as its 32-bit number. The slot is declared to keep get_State in
    // slot 9.
    virtual HResult TROVALIN_WINRT_CALL SetStateAsync(int32_t, void**) {  // 6
        return kNotImplemented;
    }
    virtual HResult TROVALIN_WINRT_CALL add_StateChanged(void*, EventRegistrationToken*) {  // 7
        return kNotImplemented;
    }
    virtual HResult TROVALIN_WINRT_CALL remove_StateChanged(EventRegistrationToken) {  // 8
        return kNotImplemented;
    }
    // Writes 32 bits through the pointer, which fits because RadioState has int32_t as its
    // underlying type.
    virtual HResult TROVALIN_WINRT_CALL get_State(RadioState* state) = 0;  // 9
};

struct IBluetoothAdapter : IInspectable {
    static constexpr Iid kIid = ParseIid("7974f04c-5f7a-4a34-9225-a855f84b1a8b");
    virtual HResult TROVALIN_WINRT_CALL get_DeviceId(HString*) { return kNotImplemented; }  // 6
    virtual HResult TROVALIN_WINRT_CALL get_BluetoothAddress(uint64_t* address) = 0;        // 7
    // This and the next four getters write a one-byte Windows Runtime boolean. A wider type would
    // leave the caller's upper bytes unset.
    virtual HResult TROVALIN_WINRT_CALL get_IsClassicSupported(uint8_t*) {                  // 8
        return kNotImplemented;
    }
    virtual HResult TROVALIN_WINRT_CALL get_IsLowEnergySupported(uint8_t*) {  // 9
        return kNotImplemented;
    }
    virtual HResult TROVALIN_WINRT_CALL get_IsPeripheralRoleSupported(uint8_t*) {  // 10
        return kNotImplemented;
    }
    virtual HResult TROVALIN_WINRT_CALL get_IsCentralRoleSupported(uint8_t*) {  // 11
        return kNotImplemented;
    }
    virtual HResult TROVALIN_WINRT_CALL get_IsAdvertisementOffloadSupported(uint8_t*) {  // 12
        return kNotImplemented;
    }
    // The radio is fetched asynchronously and may come back null. The adapter itself has no on or
    // off state, so the radio is where that is read.
    virtual HResult TROVALIN_WINRT_CALL GetRadioAsync(RadioOperation** operation) = 0;  // 13
};

// The static side of the adapter class, obtained from its activation factory. FromIdAsync sits in
// slot 7 here but in slot 6 of IBluetoothLEDeviceStatics.
struct IBluetoothAdapterStatics : IInspectable {
    static constexpr Iid kIid = ParseIid("8b02fb6a-ac4c-4741-8661-8eab7d17ea9f");
    virtual HResult TROVALIN_WINRT_CALL GetDeviceSelector(HString*) {  // 6
        return kNotImplemented;
    }
    virtual HResult TROVALIN_WINRT_CALL FromIdAsync(HString, void**) {  // 7
        return kNotImplemented;
    }
    // A machine without Bluetooth shows up as a null adapter in a successful operation rather than
    // as a failing HRESULT.
    virtual HResult TROVALIN_WINRT_CALL GetDefaultAsync(AdapterOperation** operation) = 0;  // 8
};

}  // namespace trovalin::ble::winrt
