/*
 * Wraps the raw Windows Runtime Bluetooth interfaces in blocking C++ objects. WinrtBluetoothLE
 * activates a watcher or looks up a device, the device lists services, and a service lists its
 * characteristics. One shared Context travels along this chain, and asynchronous calls wait in
 * Await on its Waits, which Interrupt and Resume control. Events run the other way: a lambda
 * dresses the platform's sender and arguments in short-lived wrappers and passes them to the
 * caller's handler.
 */
#include "ble/backends/winrt/winrt_backend.h"

#include <string>
#include <utility>
#include <vector>

#include "ble/backends/winrt/winrt_glue.h"

namespace trovalin::ble::winrt {

// Shared by the wrappers and the event lambdas through ContextPtr, so it can outlive the
// WinrtBluetoothLE that made it.
struct WinrtBluetoothLE::Context {
    // In the initialiser the outer `runtime` is the member and the one inside std::move is the
    // parameter.
    explicit Context(std::shared_ptr<Runtime> runtime) : runtime(std::move(runtime)) {}
    const std::shared_ptr<Runtime> runtime;
    // One object for the whole backend, so an Interrupt applies to waits started by any wrapper
    // that shares this context.
    const std::shared_ptr<Waits> waits = std::make_shared<Waits>();
    // Held by its own shared_ptr because it is handed to MakeEventHandler apart from the rest of
    // the context. It is atomic since the platform may run handlers on several threads at once.
    const std::shared_ptr<std::atomic<int>> escaped = std::make_shared<std::atomic<int>>(0);
};

namespace {

using ContextPtr = std::shared_ptr<WinrtBluetoothLE::Context>;

// The number is copied unchanged, since the platform recognises a registration by it. The separate
// type keeps the ABI's token out of the public interface.
EventToken FromPlatform(EventRegistrationToken token) {
    return EventToken{token.value};
}

EventRegistrationToken ToPlatform(EventToken token) {
    return EventRegistrationToken{token.value};
}

// An [in] pointer the platform must not have left null.
template <typename T>
T* Required(T* pointer) {
    // Throwing here turns a null pointer into an ordinary platform error instead of a crash. The
    // pointer is returned so that the check fits inside a call expression.
    if (pointer == nullptr) {
        throw PlatformError(kPointer);
    }
    return pointer;
}

// A view of the arguments of one event, built on the stack of the lambda in AddReceived. It owns
// nothing and must not be kept after the handler returns.
class ReceivedArgs final : public AdvertisementReceivedEventArgs {
public:
    ReceivedArgs(const ContextPtr& context, IBluetoothLEAdvertisementReceivedEventArgs* args)
        : context_(context), args_(args) {}
    std::u16string LocalName() const override {
        ComPtr<IBluetoothLEAdvertisement> advertisement;
        Check(Required(args_)->get_Advertisement(advertisement.Put()));
        // An event without an advertisement object counts as one without a name and gives an empty
        // string, not an error.
        if (!advertisement) {
            return {};
        }
        HString name = nullptr;
        Check(advertisement->get_LocalName(&name));
        // The getter has handed the string over, and it can be read and freed only through the
        // runtime's functions, hence the runtime argument.
        return TakeString(*context_->runtime, name);
    }
    uint64_t BluetoothAddress() const override {
        uint64_t address = 0;
        Check(Required(args_)->get_BluetoothAddress(&address));
        return address;
    }

private:
    // A reference to the context captured by the lambda, not a copy. It is good for the length of
    // the callback, like the borrowed pointer below it.
    const ContextPtr& context_;
    IBluetoothLEAdvertisementReceivedEventArgs* args_;
};

class StoppedArgs final : public WatcherStoppedEventArgs {
public:
    explicit StoppedArgs(IBluetoothLEAdvertisementWatcherStoppedEventArgs* args) : args_(args) {}
    int32_t Error() const override {
        int32_t error = 0;
        Check(Required(args_)->get_Error(&error));
        return error;
    }

private:
    IBluetoothLEAdvertisementWatcherStoppedEventArgs* args_;
};

class ValueArgs final : public GattValueChangedEventArgs {
public:
    explicit ValueArgs(IGattValueChangedEventArgs* args) : args_(args) {}
    // Copies the bytes into a vector, so the value stays usable after the platform takes its
    // buffer back.
    std::vector<uint8_t> CharacteristicValue() const override {
        ComPtr<IBuffer> buffer;
        Check(Required(args_)->get_CharacteristicValue(buffer.Put()));
        if (!buffer) {
            return {};
        }
        uint32_t length = 0;
        Check(buffer->get_Length(&length));
        // Returns before asking for the bytes, because an empty buffer need not have a byte
        // pointer, and Required would turn a null one into an error.
        if (length == 0) {
            return {};
        }
        const ComPtr<IBufferByteAccess> access = buffer.As<IBufferByteAccess>();
        uint8_t* bytes = nullptr;
        Check(access->Buffer(&bytes));
        // Copies bytes[0] up to bytes[length - 1]: with a length of 3, the range ends at bytes +
        // 3. `buffer` and `access` are both still held here, which keeps the memory in place.
        return std::vector<uint8_t>(Required(bytes), bytes + length);
    }

private:
    IGattValueChangedEventArgs* args_;
};

// Serves in two roles: as the long-lived object given to callers, and as a temporary view around
// the sender inside event handlers.
class WinrtWatcher final : public AdvertisementWatcher {
public:
    WinrtWatcher(ContextPtr context, ComPtr<IBluetoothLEAdvertisementWatcher> watcher)
        : context_(std::move(context)), watcher_(std::move(watcher)) {}

    void SetScanningMode(BluetoothLEScanningMode mode) override {
        // The enum's number goes to the platform unchanged, so BluetoothLEScanningMode must use
        // the platform's values.
        Check(Required(watcher_.Get())->put_ScanningMode(static_cast<int32_t>(mode)));
    }
    EventToken AddReceived(ReceivedHandler handler) override {
        // Captures the context and the handler but not `this`, because the platform can call the
        // handler after this wrapper is gone.
        auto function = [context = context_, handler = std::move(handler)](
                            IBluetoothLEAdvertisementWatcher* sender,
                            IBluetoothLEAdvertisementReceivedEventArgs* args) {
            // Wraps the sender the platform passed in, so the handler gets a working watcher even
            // if the original wrapper no longer exists. The view ends with the callback.
            WinrtWatcher view(context, ComPtr<IBluetoothLEAdvertisementWatcher>::Borrow(sender));
            const ReceivedArgs viewArgs(context, args);
            handler(view, viewArgs);
        };
        // This local reference is dropped on return, and from then on the watcher's own reference
        // keeps the handler alive until it is removed. The error counter goes in separately from
        // the lambda.
        const auto object = MakeEventHandler<ReceivedEventHandler, IBluetoothLEAdvertisementWatcher,
                                             IBluetoothLEAdvertisementReceivedEventArgs>(
            std::move(function), context_->escaped);
        EventRegistrationToken token;
        Check(Required(watcher_.Get())->add_Received(object.Get(), &token));
        return FromPlatform(token);
    }
    // The token must come from AddReceived on the same platform watcher. A different wrapper
    // around that watcher, such as the view in a handler, will do as well.
    void RemoveReceived(EventToken token) override {
        Check(Required(watcher_.Get())->remove_Received(ToPlatform(token)));
    }
    EventToken AddStopped(StoppedHandler handler) override {
        // Built like the lambda in AddReceived, except that StoppedArgs needs no context, as it
        // reads a number and no string.
        auto function = [context = context_, handler = std::move(handler)](
                            IBluetoothLEAdvertisementWatcher* sender,
                            IBluetoothLEAdvertisementWatcherStoppedEventArgs* args) {
            WinrtWatcher view(context, ComPtr<IBluetoothLEAdvertisementWatcher>::Borrow(sender));
            const StoppedArgs viewArgs(args);
            handler(view, viewArgs);
        };
        const auto object = MakeEventHandler<StoppedEventHandler, IBluetoothLEAdvertisementWatcher,
                                             IBluetoothLEAdvertisementWatcherStoppedEventArgs>(
            std::move(function), context_->escaped);
        EventRegistrationToken token;
        Check(Required(watcher_.Get())->add_Stopped(object.Get(), &token));
        return FromPlatform(token);
    }
    void RemoveStopped(EventToken token) override {
        Check(Required(watcher_.Get())->remove_Stopped(ToPlatform(token)));
    }
    void Start() override { Check(Required(watcher_.Get())->Start()); }
    void Stop() override { Check(Required(watcher_.Get())->Stop()); }

private:
    ContextPtr context_;
    ComPtr<IBluetoothLEAdvertisementWatcher> watcher_;
};

class WinrtCharacteristic final : public GattCharacteristic {
public:
    WinrtCharacteristic(ContextPtr context, ComPtr<IGattCharacteristic> characteristic)
        : context_(std::move(context)), characteristic_(std::move(characteristic)) {}

    Guid Uuid() const override {
        Iid uuid;
        Check(Required(characteristic_.Get())->get_Uuid(&uuid));
        return uuid;
    }
    EventToken AddValueChanged(ValueChangedHandler handler) override {
        // Captures the context so that the temporary characteristic can start writes and wait for
        // them like the original.
        auto function = [context = context_, handler = std::move(handler)](
                            IGattCharacteristic* sender, IGattValueChangedEventArgs* args) {
            WinrtCharacteristic view(context, ComPtr<IGattCharacteristic>::Borrow(sender));
            const ValueArgs viewArgs(args);
            handler(view, viewArgs);
        };
        const auto object =
            MakeEventHandler<ValueChangedEventHandler, IGattCharacteristic,
                             IGattValueChangedEventArgs>(std::move(function), context_->escaped);
        EventRegistrationToken token;
        Check(Required(characteristic_.Get())->add_ValueChanged(object.Get(), &token));
        return FromPlatform(token);
    }
    void RemoveValueChanged(EventToken token) override {
        Check(Required(characteristic_.Get())->remove_ValueChanged(ToPlatform(token)));
    }
    GattCommunicationStatus WriteClientCharacteristicConfigurationDescriptor(
        GattClientCharacteristicConfigurationDescriptorValue value) override {
        ComPtr<WriteOperation> operation;
        Check(Required(characteristic_.Get())
                  ->WriteClientCharacteristicConfigurationDescriptorAsync(
                      static_cast<int32_t>(value), operation.Put()));
        // Blocks until the write has finished. A refusal or an unreachable device comes back as a
        // status value, whereas a failure to start the write goes through Check above.
        return static_cast<GattCommunicationStatus>(Await(context_->waits, operation));
    }

private:
    ContextPtr context_;
    ComPtr<IGattCharacteristic> characteristic_;
};

class WinrtService final : public GattDeviceService {
public:
    WinrtService(ContextPtr context, ComPtr<IGattDeviceService> service)
        : context_(std::move(context)), service_(std::move(service)) {}

    Guid Uuid() const override {
        Iid uuid;
        Check(Required(service_.Get())->get_Uuid(&uuid));
        return uuid;
    }
    GattCharacteristicsResult GetCharacteristics() override {
        // The call with a cache mode belongs to a later interface of the same object, so it has to
        // be queried for first.
        const ComPtr<IGattDeviceService3> service3 = service_.As<IGattDeviceService3>();
        ComPtr<CharacteristicsOperation> operation;
        Check(service3->GetCharacteristicsWithCacheModeAsync(BluetoothCacheMode::Uncached,
                                                             operation.Put()));
        const ComPtr<IGattCharacteristicsResult> result = Await(context_->waits, operation);
        int32_t status = 0;
        // Guards against a finished operation that delivered no result object. The uses of
        // `result` further down rely on this test.
        Check(Required(result.Get())->get_Status(&status));
        GattCharacteristicsResult out;
        out.status = static_cast<GattCommunicationStatus>(status);
        // A failed exchange with the device is returned as its status with an empty list. Callers
        // must look at the status, since an empty list can also mean success.
        if (out.status != GattCommunicationStatus::Success) {
            return out;
        }
        ComPtr<CharacteristicVector> characteristics;
        Check(result->get_Characteristics(characteristics.Put()));
        uint32_t size = 0;
        Check(Required(characteristics.Get())->get_Size(&size));
        // The view is a snapshot, so its size is read once. A size of 2 fetches items 0 and 1, and
        // a size of 0 skips the loop and returns success with no characteristics.
        for (uint32_t i = 0; i < size; ++i) {
            ComPtr<IGattCharacteristic> characteristic;
            Check(characteristics->GetAt(i, characteristic.Put()));
            out.characteristics.push_back(
                std::make_shared<WinrtCharacteristic>(context_, std::move(characteristic)));
        }
        return out;
    }

private:
    ContextPtr context_;
    ComPtr<IGattDeviceService> service_;
};

class WinrtDevice final : public BluetoothLEDevice {
public:
    WinrtDevice(ContextPtr context, ComPtr<IBluetoothLEDevice> device)
        : context_(std::move(context)), device_(std::move(device)) {}

    EventToken AddConnectionStatusChanged(ConnectionStatusChangedHandler handler) override {
        // The event's second argument is ignored, as it carries no data. The handler asks the
        // device it receives for its status.
        auto function = [context = context_, handler = std::move(handler)](
                            IBluetoothLEDevice* sender, IInspectable*) {
            WinrtDevice view(context, ComPtr<IBluetoothLEDevice>::Borrow(sender));
            handler(view);
        };
        const auto object =
            MakeEventHandler<ConnectionStatusEventHandler, IBluetoothLEDevice, IInspectable>(
                std::move(function), context_->escaped);
        EventRegistrationToken token;
        Check(Required(device_.Get())->add_ConnectionStatusChanged(object.Get(), &token));
        return FromPlatform(token);
    }
    void RemoveConnectionStatusChanged(EventToken token) override {
        Check(Required(device_.Get())->remove_ConnectionStatusChanged(ToPlatform(token)));
    }
    BluetoothConnectionStatus ConnectionStatus() const override {
        int32_t status = 0;
        Check(Required(device_.Get())->get_ConnectionStatus(&status));
        return static_cast<BluetoothConnectionStatus>(status);
    }
    std::u16string Name() const override {
        HString name = nullptr;
        Check(Required(device_.Get())->get_Name(&name));
        return TakeString(*context_->runtime, name);
    }
    // Works like WinrtService::GetCharacteristics one level up: query the later interface, wait
    // for the result, read the status, and take the list on success alone.
    GattDeviceServicesResult GetGattServices() override {
        const ComPtr<IBluetoothLEDevice3> device3 = device_.As<IBluetoothLEDevice3>();
        ComPtr<ServicesOperation> operation;
        Check(device3->GetGattServicesWithCacheModeAsync(BluetoothCacheMode::Uncached,
                                                         operation.Put()));
        const ComPtr<IGattDeviceServicesResult> result = Await(context_->waits, operation);
        int32_t status = 0;
        Check(Required(result.Get())->get_Status(&status));
        GattDeviceServicesResult out;
        out.status = static_cast<GattCommunicationStatus>(status);
        if (out.status != GattCommunicationStatus::Success) {
            return out;
        }
        ComPtr<ServiceVector> services;
        Check(result->get_Services(services.Put()));
        uint32_t size = 0;
        Check(Required(services.Get())->get_Size(&size));
        for (uint32_t i = 0; i < size; ++i) {
            ComPtr<IGattDeviceService> service;
            Check(services->GetAt(i, service.Put()));
            out.services.push_back(std::make_shared<WinrtService>(context_, std::move(service)));
        }
        return out;
    }
    // Closes the platform's device object itself, not just this wrapper's reference, so it affects
    // other holders of the same object too.
    void Close() override { Check(device_.As<IClosable>()->Close()); }

private:
    ContextPtr context_;
    ComPtr<IBluetoothLEDevice> device_;
};

}  // namespace

WinrtBluetoothLE::WinrtBluetoothLE(std::shared_ptr<Runtime> runtime)
    : context_(std::make_shared<Context>(std::move(runtime))) {}

// Gives up this object's share of the context. Wrappers and registered handlers that still exist
// keep theirs and go on working.
WinrtBluetoothLE::~WinrtBluetoothLE() = default;

// Reports failures as a state and does not throw them: the whole body runs inside the try block,
// and whatever escapes a step ends as ServiceUnavailable.
AdapterState WinrtBluetoothLE::DefaultAdapter() {
    try {
        ComPtr<IBluetoothAdapterStatics> statics;
        {
            const OwnedString name(context_->runtime, kAdapterClass);
            // Tests the result directly instead of using Check, since a missing factory is an
            // expected answer here. The braces around this step free the class name before the
            // waits below.
            if (Failed(context_->runtime->GetActivationFactory(
                    name.Get(), IBluetoothAdapterStatics::kIid,
                    reinterpret_cast<void**>(statics.Put()))) ||
                !statics) {
                return {AdapterAvailability::ServiceUnavailable, {}, 0};
            }
        }
        ComPtr<AdapterOperation> operation;
        Check(statics->GetDefaultAsync(operation.Put()));
        const ComPtr<IBluetoothAdapter> adapter = Await(context_->waits, operation);
        // The call succeeded but there is no default adapter, which is a different answer from the
        // failure cases.
        if (!adapter) {
            return {AdapterAvailability::NoAdapter, {}, 0};
        }
        // Starts as On and is lowered only by a radio that says Off or Disabled. A null radio or
        // the state Unknown therefore leaves the adapter reported as On.
        AdapterState state{AdapterAvailability::On, {}, 0};
        Check(adapter->get_BluetoothAddress(&state.address));
        ComPtr<RadioOperation> radioOperation;
        Check(adapter->GetRadioAsync(radioOperation.Put()));
        const ComPtr<IRadio> radio = Await(context_->waits, radioOperation);
        RadioState radioState = RadioState::Unknown;
        if (radio) {
            Check(radio->get_State(&radioState));
        }
        if (radioState == RadioState::Off) {
            state.availability = AdapterAvailability::Off;
        } else if (radioState == RadioState::Disabled) {
            // Off can normally be switched back on by the user, while Disabled means the system
            // keeps the radio from being used, so the two are kept apart.
            state.availability = AdapterAvailability::Blocked;
        }
        return state;
    } catch (...) {
        // Drops an address that was already read, so a state of ServiceUnavailable carries address
        // 0.
        return {AdapterAvailability::ServiceUnavailable, {}, 0};
    }
}

// Apartment membership belongs to a thread, so this has to run on the thread that will make the
// calls, before it makes them.
void WinrtBluetoothLE::EnterApartment() {
    Check(context_->runtime->InitializeMultithreaded());
}

std::shared_ptr<AdvertisementWatcher> WinrtBluetoothLE::CreateAdvertisementWatcher() {
    const OwnedString name(context_->runtime, kWatcherClass);
    ComPtr<IInspectable> instance;
    Check(context_->runtime->ActivateInstance(name.Get(), instance.Put()));
    // Activation returns a plain IInspectable, which has to be queried for the watcher interface
    // before it can be used.
    return std::make_shared<WinrtWatcher>(context_,
                                          instance.As<IBluetoothLEAdvertisementWatcher>());
}

std::shared_ptr<BluetoothLEDevice> WinrtBluetoothLE::FromBluetoothAddress(uint64_t address) {
    ComPtr<IBluetoothLEDeviceStatics> statics;
    {
        const OwnedString name(context_->runtime, kDeviceClass);
        // Here a missing factory goes through Check as an error, unlike in DefaultAdapter, which
        // turns it into a state.
        Check(context_->runtime->GetActivationFactory(name.Get(), IBluetoothLEDeviceStatics::kIid,
                                                      reinterpret_cast<void**>(statics.Put())));
    }
    ComPtr<DeviceOperation> operation;
    Check(Required(statics.Get())->FromBluetoothAddressAsync(address, operation.Put()));
    ComPtr<IBluetoothLEDevice> device = Await(context_->waits, operation);
    // A successful lookup without a device returns nullptr, so callers must test for it separately
    // from handling errors.
    if (!device) {
        return nullptr;
    }
    return std::make_shared<WinrtDevice>(context_, std::move(device));
}

// Reaches waits begun by any wrapper from this object, because they share the same Waits. Resume
// acts on that same object.
void WinrtBluetoothLE::Interrupt() {
    context_->waits->Interrupt();
}

void WinrtBluetoothLE::Resume() {
    context_->waits->Resume();
}

// A snapshot of the shared counter: a handler running on another thread may raise it right after
// the read.
int WinrtBluetoothLE::EscapedHandlerErrors() const {
    return context_->escaped->load();
}

}  // namespace trovalin::ble::winrt
