/*
 * Implements the runtime's ABI interfaces on top of the simulated radio. FakeRuntime is the way
 * in: it hands out a watcher or a class factory, and devices, services, characteristics and
 * adapters are then reached through asynchronous operations. Plain calls go straight to the radio
 * object behind a fake and turn exceptions into HRESULTs, while queries and writes go through
 * Start, which finishes them on a FakeWorld worker or inline. Events wrap the radio's arguments in
 * short-lived fakes and pass them to the registered handler. Out pointers carry a reference that
 * the receiver must release, which the live counters make checkable.
 */
#include "tests/winrt/fake_winrt.h"

#include <string_view>
#include <utility>

namespace test_support {

namespace ble = trovalin::ble;
using wr::HResult;

namespace fake_detail {
// The counters are atomic because fakes are created and released on the caller's thread, on
// workers and inside event callbacks alike.
std::atomic<int> liveObjects{0};
std::atomic<int> liveStrings{0};
// Cancel counts here once per operation, and only while it is still pending. CancelBySystem sets
// the same flag without counting, so a cancellation scripted through cancelNextOperation does not
// show up in this number.
std::atomic<int> canceledOperations{0};
}  // namespace fake_detail

int LiveFakeObjects() {
    return fake_detail::liveObjects.load();
}

int LiveFakeStrings() {
    return fake_detail::liveStrings.load();
}

int CanceledFakeOperations() {
    return fake_detail::canceledOperations.load();
}

// The lock lets operations start from several threads at once, including from a completion handler
// that is itself running on a worker.
void FakeWorld::Spawn(std::function<void()> work) {
    std::lock_guard<std::mutex> lock(mutex_);
    workers_.emplace_back(std::move(work));
}

// Must not be called from a worker, since a thread cannot join itself.
void FakeWorld::JoinWorkers() {
    // A worker may spawn another while it is being joined, so one pass is not enough. If A spawns
    // B, the first pass joins A, the second finds and joins B, and the third sees an empty list
    // and returns.
    for (;;) {
        std::vector<std::thread> workers;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Taking the whole list out under the lock lets the joins run without it. Joining with
            // the lock held would deadlock with a worker that is waiting in Spawn or
            // RecordCacheMode.
            workers.swap(workers_);
        }
        if (workers.empty()) {
            return;
        }
        for (std::thread& worker : workers) {
            worker.join();
        }
    }
}

std::vector<wr::BluetoothCacheMode> FakeWorld::CacheModes() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The copy is made before the lock is dropped, so the caller can inspect it while workers go
    // on recording.
    return cacheModes_;
}

void FakeWorld::RecordCacheMode(wr::BluetoothCacheMode mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    cacheModes_.push_back(mode);
}

namespace {

struct FakeString {
    std::u16string text;
};

// Each non-null handle is one heap FakeString that must come back through DeleteString exactly
// once. Empty text allocates and counts nothing, which matches DeleteString ignoring null.
wr::HString NewString(std::u16string text) {
    if (text.empty()) {
        return nullptr;  // the runtime's empty string
    }
    fake_detail::liveStrings.fetch_add(1);
    return reinterpret_cast<wr::HString>(new FakeString{std::move(text)});
}

// The view points into the FakeString itself, so it must not be used after the handle is deleted.
// A null handle reads as empty text.
std::u16string_view TextOf(wr::HString string) {
    if (string == nullptr) {
        return {};
    }
    return reinterpret_cast<FakeString*>(string)->text;
}

// What a radio call gives as an HRESULT.
template <typename Action>
HResult Call(Action&& action) {
    try {
        action();
        return wr::kOk;
    } catch (const ble::PlatformError& error) {
        // The fault's own code is kept, so the caller sees the same HRESULT that the radio was
        // told to fail with.
        return error.code();
    } catch (...) {
        // No exception may cross the ABI, so whatever carries no HRESULT becomes the general
        // failure code.
        return wr::kFail;
    }
}

// The new object starts with one reference, which belongs to the caller. The cast matters for
// fakes with several interfaces: each base has its own address inside the object, and the pointer
// returned must be the one for Interface.
template <typename Interface, typename Fake, typename... Args>
Interface* New(Args&&... args) {
    return static_cast<Interface*>(new Fake(std::forward<Args>(args)...));
}

// Starts an operation whose result `work` makes on a worker (or right away, when scripted). What
// `work` throws ends the operation in Error. One that the script has the runtime cancel ends as
// Canceled on a worker, without doing its work.
template <typename Operation, typename Work>
Operation* Start(const std::shared_ptr<FakeWorld>& world, Work work) {
    // This first reference is the one returned to the caller. The side that finishes the operation
    // takes a second, so either may let go first.
    auto* operation = new FakeOperation<Operation>();
    // Reading and clearing the flag in one step makes it apply to a single operation, even when
    // two threads start operations together. It is tested before completeBeforeReturn, so a
    // scripted cancellation runs on a worker even when that flag is set too.
    if (world->cancelNextOperation.exchange(false)) {
        operation->AddRef();  // the finishing side's reference
        world->Spawn([operation] {
            operation->CancelBySystem();
            operation->Release();
        });
        return operation;
    }
    // Spawn stores this in a std::function, which needs a copyable callable, so what `work`
    // captures must be copyable as well.
    auto finish = [operation, work = std::move(work)] {
        // Starts as null or zero, so a `work` that throws leaves nothing for Complete to release.
        typename Operation::ResultType result{};
        HResult error = wr::kOk;
        try {
            result = work();
        } catch (const ble::PlatformError& failure) {
            error = failure.code();
        } catch (...) {
            error = wr::kFail;
        }
        // Complete takes over the reference in `result`. Cancel only sets a flag and does not stop
        // `work`, so if the caller cancelled in the meantime the finished result is released here
        // and the operation ends as Canceled.
        operation->Complete(result, error);
        // Comes last because Complete still uses the operation while it invokes the handler, and
        // this may be the final reference.
        operation->Release();
    };
    operation->AddRef();  // the finishing side's reference
    // Finishing inline means that the status is already final when the caller attaches its
    // handler, so put_Completed invokes that handler at once on the caller's thread. Otherwise the
    // handler may be attached before or after completion.
    if (world->completeBeforeReturn.load()) {
        finish();
    } else {
        world->Spawn(std::move(finish));
    }
    return operation;
}

// Carries the outcome of a name read that has already happened: either the text or the HRESULT it
// failed with. Each successful read gives a new string handle for the caller to delete.
class FakeAdvertisement final : public FakeObject<wr::IBluetoothLEAdvertisement> {
public:
    FakeAdvertisement(std::u16string name, HResult failure)
        : name_(std::move(name)), failure_(failure) {}
    HResult TROVALIN_WINRT_CALL get_LocalName(wr::HString* name) override {
        if (wr::Failed(failure_)) {
            return failure_;
        }
        *name = NewString(name_);
        return wr::kOk;
    }

private:
    std::u16string name_;
    HResult failure_;
};

// The radio's arguments are read while the radio delivers them; a read that fails there fails
// here.
class FakeReceivedArgs final : public FakeObject<wr::IBluetoothLEAdvertisementReceivedEventArgs> {
public:
    explicit FakeReceivedArgs(const ble::AdvertisementReceivedEventArgs& args) {
        // The two reads are caught separately, so a failing name still leaves the address readable
        // and the other way round. A failed read leaves its field at the default: empty text or
        // address 0.
        nameFailure_ = Call([&] { name_ = args.LocalName(); });
        addressFailure_ = Call([&] { address_ = args.BluetoothAddress(); });
    }
    HResult TROVALIN_WINRT_CALL get_BluetoothAddress(uint64_t* address) override {
        *address = address_;
        // The address is written even when the read failed, so a caller has to check the HRESULT
        // before using the 0 it finds there.
        return addressFailure_;
    }
    HResult TROVALIN_WINRT_CALL
    get_Advertisement(wr::IBluetoothLEAdvertisement** advertisement) override {
        *advertisement = New<wr::IBluetoothLEAdvertisement, FakeAdvertisement>(name_, nameFailure_);
        // Succeeds even when the name could not be read. That failure travels with the
        // advertisement and appears only when get_LocalName is called.
        return wr::kOk;
    }

private:
    std::u16string name_;
    uint64_t address_ = 0;
    HResult nameFailure_ = wr::kOk;
    HResult addressFailure_ = wr::kOk;
};

class FakeStoppedArgs final
    : public FakeObject<wr::IBluetoothLEAdvertisementWatcherStoppedEventArgs> {
public:
    explicit FakeStoppedArgs(int32_t error) : error_(error) {}
    HResult TROVALIN_WINRT_CALL get_Error(int32_t* error) override {
        *error = error_;
        return wr::kOk;
    }

private:
    int32_t error_;
};

// Several of these may stand over one radio watcher, because every event delivery makes another as
// its sender. State therefore lives in the shared watcher, and comparing fake pointers does not
// tell whether two refer to the same one.
class FakeWatcher final : public FakeObject<wr::IBluetoothLEAdvertisementWatcher> {
public:
    FakeWatcher(std::shared_ptr<FakeWorld> world,
                std::shared_ptr<ble::AdvertisementWatcher> watcher)
        : world_(std::move(world)), watcher_(std::move(watcher)) {}

    HResult TROVALIN_WINRT_CALL put_ScanningMode(int32_t mode) override {
        // The number is cast and passed on without a range check, so rejecting a mode is left to
        // the radio watcher, and what it throws becomes the HRESULT.
        return Call(
            [&] { watcher_->SetScanningMode(static_cast<ble::BluetoothLEScanningMode>(mode)); });
    }
    HResult TROVALIN_WINRT_CALL Start() override {
        return Call([&] { watcher_->Start(); });
    }
    HResult TROVALIN_WINRT_CALL Stop() override {
        return Call([&] { watcher_->Stop(); });
    }
    HResult TROVALIN_WINRT_CALL add_Received(wr::ReceivedEventHandler* handler,
                                             wr::EventRegistrationToken* token) override {
        if (handler == nullptr || token == nullptr) {
            return wr::kPointer;
        }
        // Taken before the shared_ptr exists, because its deleter gives back exactly this one
        // reference. Copies of the callback share it, and if AddReceived throws, dropping the last
        // copy releases the handler and the token stays unwritten.
        handler->AddRef();
        // The radio's registration holds the handler until the radio lets it go.
        std::shared_ptr<wr::ReceivedEventHandler> held(handler,
                                                       [](auto* object) { object->Release(); });
        return Call([&] {
            token->value =
                watcher_
                    ->AddReceived([world = world_, weak = Weak(), held](
                                      ble::AdvertisementWatcher&,
                                      const ble::AdvertisementReceivedEventArgs& args) {
                        // The callback captures the watcher weakly because the watcher's
                        // registration owns the callback. A strong capture would be a cycle that
                        // keeps both alive until the handler is removed.
                        wr::IBluetoothLEAdvertisementWatcher* sender = Sender(world, weak);
                        auto* fakeArgs =
                            New<wr::IBluetoothLEAdvertisementReceivedEventArgs, FakeReceivedArgs>(
                                args);
                        held->Invoke(sender, fakeArgs);
                        // Gives back the creation reference. A handler that wants the arguments
                        // after Invoke returns has to take its own reference, and the same goes
                        // for the sender below.
                        fakeArgs->Release();
                        if (sender != nullptr) {
                            sender->Release();
                        }
                    })
                    .value;
        });
    }
    HResult TROVALIN_WINRT_CALL remove_Received(wr::EventRegistrationToken token) override {
        // The ABI token holds the radio's own token value, so converting it back needs no lookup
        // table here.
        return Call([&] { watcher_->RemoveReceived(ble::EventToken{token.value}); });
    }
    HResult TROVALIN_WINRT_CALL add_Stopped(wr::StoppedEventHandler* handler,
                                            wr::EventRegistrationToken* token) override {
        if (handler == nullptr || token == nullptr) {
            return wr::kPointer;
        }
        handler->AddRef();
        std::shared_ptr<wr::StoppedEventHandler> held(handler,
                                                      [](auto* object) { object->Release(); });
        return Call([&] {
            token->value =
                watcher_
                    ->AddStopped([world = world_, weak = Weak(), held](
                                     ble::AdvertisementWatcher&,
                                     const ble::WatcherStoppedEventArgs& args) {
                        wr::IBluetoothLEAdvertisementWatcher* sender = Sender(world, weak);
                        auto* fakeArgs = New<wr::IBluetoothLEAdvertisementWatcherStoppedEventArgs,
                                             FakeStoppedArgs>(args.Error());
                        held->Invoke(sender, fakeArgs);
                        fakeArgs->Release();
                        if (sender != nullptr) {
                            sender->Release();
                        }
                    })
                    .value;
        });
    }
    HResult TROVALIN_WINRT_CALL remove_Stopped(wr::EventRegistrationToken token) override {
        return Call([&] { watcher_->RemoveStopped(ble::EventToken{token.value}); });
    }

private:
    // The radio's watcher is held weakly by its own registrations; each event's sender is a fresh
    // fake over it.
    std::weak_ptr<ble::AdvertisementWatcher> Weak() const { return watcher_; }
    static wr::IBluetoothLEAdvertisementWatcher* Sender(
        const std::shared_ptr<FakeWorld>& world,
        const std::weak_ptr<ble::AdvertisementWatcher>& weak) {
        // Locking gives the new sender a strong hold on the watcher for the length of the
        // delivery. If the watcher is already gone the handler still runs, with a null sender.
        std::shared_ptr<ble::AdvertisementWatcher> watcher = weak.lock();
        return watcher ? New<wr::IBluetoothLEAdvertisementWatcher, FakeWatcher>(world, watcher)
                       : nullptr;
    }

    std::shared_ptr<FakeWorld> world_;
    std::shared_ptr<ble::AdvertisementWatcher> watcher_;
};

// Offers the length through IBuffer and the raw bytes through IBufferByteAccess, so a caller
// holding one gets to the other with QueryInterface.
class FakeBuffer final : public FakeObject<wr::IBuffer, wr::IBufferByteAccess> {
public:
    explicit FakeBuffer(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    HResult TROVALIN_WINRT_CALL get_Length(uint32_t* length) override {
        *length = static_cast<uint32_t>(bytes_.size());
        return wr::kOk;
    }
    // The pointer leads into this object's own storage and is valid only while the caller holds a
    // reference to the buffer.
    HResult TROVALIN_WINRT_CALL Buffer(uint8_t** bytes) override {
        *bytes = bytes_.data();
        return wr::kOk;
    }

private:
    std::vector<uint8_t> bytes_;
};

class FakeValueChangedArgs final : public FakeObject<wr::IGattValueChangedEventArgs> {
public:
    explicit FakeValueChangedArgs(const ble::GattValueChangedEventArgs& args) {
        // The value is copied during delivery, so it can still be read if the handler keeps these
        // arguments. A failure is stored and returned by every later read instead.
        failure_ = Call([&] { bytes_ = args.CharacteristicValue(); });
    }
    HResult TROVALIN_WINRT_CALL get_CharacteristicValue(wr::IBuffer** value) override {
        if (wr::Failed(failure_)) {
            return failure_;
        }
        *value = New<wr::IBuffer, FakeBuffer>(bytes_);
        // Each call makes a new buffer with its own copy of the bytes, so writing through one
        // buffer does not change what the next one shows.
        return wr::kOk;
    }

private:
    std::vector<uint8_t> bytes_;
    HResult failure_ = wr::kOk;
};

// Takes over one reference per element from the list it is given and does not add its own. The
// elements must be non-null, since both GetAt and the destructor use them unchecked.
template <typename Vector, typename Element>
class FakeVector final : public FakeObject<Vector> {
public:
    explicit FakeVector(std::vector<Element*> elements) : elements_(std::move(elements)) {}
    ~FakeVector() override {
        for (Element* element : elements_) {
            element->Release();
        }
    }
    HResult TROVALIN_WINRT_CALL GetAt(uint32_t index, Element** item) override {
        // With 3 elements, indexes 0 to 2 succeed and 3 gives kBounds, leaving `item` untouched.
        // An empty vector refuses every index.
        if (index >= elements_.size()) {
            return wr::kBounds;
        }
        *item = elements_[index];
        (*item)->AddRef();
        // The caller gets a reference of its own, so the item outlives the vector if need be.
        return wr::kOk;
    }
    HResult TROVALIN_WINRT_CALL get_Size(uint32_t* size) override {
        *size = static_cast<uint32_t>(elements_.size());
        return wr::kOk;
    }

private:
    std::vector<Element*> elements_;
};

class FakeCharacteristic final : public FakeObject<wr::IGattCharacteristic> {
public:
    FakeCharacteristic(std::shared_ptr<FakeWorld> world,
                       std::shared_ptr<ble::GattCharacteristic> characteristic)
        : world_(std::move(world)), characteristic_(std::move(characteristic)) {}

    HResult TROVALIN_WINRT_CALL get_Uuid(wr::Iid* uuid) override {
        return Call([&] { *uuid = characteristic_->Uuid(); });
    }
    HResult TROVALIN_WINRT_CALL WriteClientCharacteristicConfigurationDescriptorAsync(
        int32_t value, wr::WriteOperation** operation) override {
        *operation = Start<wr::WriteOperation>(world_, [characteristic = characteristic_, value] {
            // The lambda holds the radio's characteristic rather than this fake, so the write can
            // finish after the caller has released the fake. The radio's status becomes the
            // operation's integer result.
            return static_cast<int32_t>(
                characteristic->WriteClientCharacteristicConfigurationDescriptor(
                    static_cast<ble::GattClientCharacteristicConfigurationDescriptorValue>(value)));
        });
        // Starting succeeds even if the write then fails. A thrown fault ends the operation in
        // Error, while a status the radio returns normally ends it in Completed, so a caller has
        // to check both.
        return wr::kOk;
    }
    HResult TROVALIN_WINRT_CALL add_ValueChanged(wr::ValueChangedEventHandler* handler,
                                                 wr::EventRegistrationToken* token) override {
        if (handler == nullptr || token == nullptr) {
            return wr::kPointer;
        }
        handler->AddRef();
        std::shared_ptr<wr::ValueChangedEventHandler> held(handler,
                                                           [](auto* object) { object->Release(); });
        // Weak for the same reason as in FakeWatcher: a characteristic that owned a callback
        // owning it back would never be destroyed.
        std::weak_ptr<ble::GattCharacteristic> weak = characteristic_;
        return Call([&] {
            token->value =
                characteristic_
                    ->AddValueChanged(
                        [world = world_, weak, held](ble::GattCharacteristic&,
                                                     const ble::GattValueChangedEventArgs& args) {
                            std::shared_ptr<ble::GattCharacteristic> live = weak.lock();
                            wr::IGattCharacteristic* sender =
                                live ? New<wr::IGattCharacteristic, FakeCharacteristic>(world, live)
                                     : nullptr;
                            auto* fakeArgs =
                                New<wr::IGattValueChangedEventArgs, FakeValueChangedArgs>(args);
                            held->Invoke(sender, fakeArgs);
                            fakeArgs->Release();
                            if (sender != nullptr) {
                                sender->Release();
                            }
                        })
                    .value;
        });
    }
    HResult TROVALIN_WINRT_CALL remove_ValueChanged(wr::EventRegistrationToken token) override {
        return Call([&] { characteristic_->RemoveValueChanged(ble::EventToken{token.value}); });
    }

private:
    std::shared_ptr<FakeWorld> world_;
    std::shared_ptr<ble::GattCharacteristic> characteristic_;
};

using CharacteristicVector = FakeVector<wr::CharacteristicVector, wr::IGattCharacteristic>;
using ServiceVector = FakeVector<wr::ServiceVector, wr::IGattDeviceService>;

// Takes over the caller's reference to the vector, which must be non-null because the destructor
// releases it unconditionally. Each get_Characteristics adds a reference for its receiver.
class FakeCharacteristicsResult final : public FakeObject<wr::IGattCharacteristicsResult> {
public:
    FakeCharacteristicsResult(int32_t status, wr::CharacteristicVector* characteristics)
        : status_(status), characteristics_(characteristics) {}
    ~FakeCharacteristicsResult() override { characteristics_->Release(); }
    HResult TROVALIN_WINRT_CALL get_Status(int32_t* status) override {
        *status = status_;
        return wr::kOk;
    }
    HResult TROVALIN_WINRT_CALL
    get_Characteristics(wr::CharacteristicVector** characteristics) override {
        *characteristics = characteristics_;
        characteristics_->AddRef();
        return wr::kOk;
    }

private:
    int32_t status_;
    wr::CharacteristicVector* characteristics_;
};

class FakeService final : public FakeObject<wr::IGattDeviceService, wr::IGattDeviceService3> {
public:
    FakeService(std::shared_ptr<FakeWorld> world, std::shared_ptr<ble::GattDeviceService> service)
        : world_(std::move(world)), service_(std::move(service)) {}

    HResult TROVALIN_WINRT_CALL get_Uuid(wr::Iid* uuid) override {
        return Call([&] { *uuid = service_->Uuid(); });
    }
    HResult TROVALIN_WINRT_CALL GetCharacteristicsWithCacheModeAsync(
        wr::BluetoothCacheMode mode, wr::CharacteristicsOperation** operation) override {
        // Recorded on the calling thread before the work starts, so the list follows the order of
        // the calls and not the order in which workers finish. The mode is not passed on to the
        // radio.
        world_->RecordCacheMode(mode);
        *operation = Start<wr::CharacteristicsOperation>(
            world_, [world = world_, service = service_]() -> wr::IGattCharacteristicsResult* {
                // The radio's answer is wrapped whatever its status, so a caller always finds a
                // vector in a completed result, possibly an empty one.
                const ble::GattCharacteristicsResult result = service->GetCharacteristics();
                std::vector<wr::IGattCharacteristic*> elements;
                for (const auto& characteristic : result.characteristics) {
                    // New's single reference passes to the vector below, so nothing is released in
                    // this lambda.
                    elements.push_back(
                        New<wr::IGattCharacteristic, FakeCharacteristic>(world, characteristic));
                }
                return New<wr::IGattCharacteristicsResult, FakeCharacteristicsResult>(
                    static_cast<int32_t>(result.status),
                    New<wr::CharacteristicVector, CharacteristicVector>(std::move(elements)));
            });
        return wr::kOk;
    }

private:
    std::shared_ptr<FakeWorld> world_;
    std::shared_ptr<ble::GattDeviceService> service_;
};

// Owns its vector in the same way as FakeCharacteristicsResult: one reference taken over at
// construction and one added for each caller.
class FakeServicesResult final : public FakeObject<wr::IGattDeviceServicesResult> {
public:
    FakeServicesResult(int32_t status, wr::ServiceVector* services)
        : status_(status), services_(services) {}
    ~FakeServicesResult() override { services_->Release(); }
    HResult TROVALIN_WINRT_CALL get_Status(int32_t* status) override {
        *status = status_;
        return wr::kOk;
    }
    HResult TROVALIN_WINRT_CALL get_Services(wr::ServiceVector** services) override {
        *services = services_;
        services_->AddRef();
        return wr::kOk;
    }

private:
    int32_t status_;
    wr::ServiceVector* services_;
};

// One object answers for all three interfaces, so a caller moves between them with QueryInterface.
// Event senders are further FakeDevice objects over the same shared radio device.
class FakeDevice final
    : public FakeObject<wr::IBluetoothLEDevice, wr::IBluetoothLEDevice3, wr::IClosable> {
public:
    FakeDevice(std::shared_ptr<FakeWorld> world, std::shared_ptr<ble::BluetoothLEDevice> device)
        : world_(std::move(world)), device_(std::move(device)) {}

    HResult TROVALIN_WINRT_CALL get_Name(wr::HString* name) override {
        return Call([&] { *name = NewString(device_->Name()); });
    }
    HResult TROVALIN_WINRT_CALL get_ConnectionStatus(int32_t* status) override {
        return Call([&] { *status = static_cast<int32_t>(device_->ConnectionStatus()); });
    }
    HResult TROVALIN_WINRT_CALL add_ConnectionStatusChanged(
        wr::ConnectionStatusEventHandler* handler, wr::EventRegistrationToken* token) override {
        if (handler == nullptr || token == nullptr) {
            return wr::kPointer;
        }
        handler->AddRef();
        std::shared_ptr<wr::ConnectionStatusEventHandler> held(
            handler, [](auto* object) { object->Release(); });
        std::weak_ptr<ble::BluetoothLEDevice> weak = device_;
        return Call([&] {
            token->value =
                device_
                    ->AddConnectionStatusChanged([world = world_, weak,
                                                  held](ble::BluetoothLEDevice&) {
                        // The device can vanish between the radio raising the event and this
                        // point, in which case the handler is invoked with a null sender.
                        std::shared_ptr<ble::BluetoothLEDevice> live = weak.lock();
                        wr::IBluetoothLEDevice* sender =
                            live ? New<wr::IBluetoothLEDevice, FakeDevice>(world, live) : nullptr;
                        // The radio's callback brings no arguments for this event, so the handler
                        // receives null in their place.
                        held->Invoke(sender, nullptr);
                        if (sender != nullptr) {
                            sender->Release();
                        }
                    })
                    .value;
        });
    }
    HResult TROVALIN_WINRT_CALL
    remove_ConnectionStatusChanged(wr::EventRegistrationToken token) override {
        return Call([&] { device_->RemoveConnectionStatusChanged(ble::EventToken{token.value}); });
    }
    HResult TROVALIN_WINRT_CALL GetGattServicesWithCacheModeAsync(
        wr::BluetoothCacheMode mode, wr::ServicesOperation** operation) override {
        // Goes into the same list as the characteristic queries, so CacheModes shows both kinds
        // interleaved as they were called.
        world_->RecordCacheMode(mode);
        *operation = Start<wr::ServicesOperation>(
            world_, [world = world_, device = device_]() -> wr::IGattDeviceServicesResult* {
                const ble::GattDeviceServicesResult result = device->GetGattServices();
                std::vector<wr::IGattDeviceService*> elements;
                for (const auto& service : result.services) {
                    elements.push_back(New<wr::IGattDeviceService, FakeService>(world, service));
                }
                return New<wr::IGattDeviceServicesResult, FakeServicesResult>(
                    static_cast<int32_t>(result.status),
                    New<wr::ServiceVector, ServiceVector>(std::move(elements)));
            });
        return wr::kOk;
    }
    HResult TROVALIN_WINRT_CALL Close() override {
        // Closing happens only on this call. Releasing the last reference to the fake merely drops
        // its share of the radio device.
        return Call([&] { device_->Close(); });
    }

private:
    std::shared_ptr<FakeWorld> world_;
    std::shared_ptr<ble::BluetoothLEDevice> device_;
};

class FakeDeviceStatics final : public FakeObject<wr::IBluetoothLEDeviceStatics> {
public:
    explicit FakeDeviceStatics(std::shared_ptr<FakeWorld> world) : world_(std::move(world)) {}
    HResult TROVALIN_WINRT_CALL
    FromBluetoothAddressAsync(uint64_t address, wr::DeviceOperation** operation) override {
        *operation = Start<wr::DeviceOperation>(
            world_, [world = world_, address]() -> wr::IBluetoothLEDevice* {
                // The lookup runs when the operation does, normally on a worker. An address with
                // no device completes normally with a null result, which a caller must tell apart
                // from an operation that ended in Error.
                std::shared_ptr<ble::BluetoothLEDevice> device =
                    world->central.FromBluetoothAddress(address);
                return device ? New<wr::IBluetoothLEDevice, FakeDevice>(world, std::move(device))
                              : nullptr;
            });
        return wr::kOk;
    }

private:
    std::shared_ptr<FakeWorld> world_;
};

// The adapter and its radio, as the radio's DefaultAdapter describes them.
class FakeRadio final : public FakeObject<wr::IRadio> {
public:
    explicit FakeRadio(ble::AdapterAvailability availability) : availability_(availability) {}
    HResult TROVALIN_WINRT_CALL get_State(wr::RadioState* state) override {
        if (state == nullptr) {
            return wr::kPointer;
        }
        switch (availability_) {
            case ble::AdapterAvailability::Off:
                *state = wr::RadioState::Off;
                break;
            case ble::AdapterAvailability::Blocked:
                *state = wr::RadioState::Disabled;
                break;
            // NoAdapter and ServiceUnavailable would also land here, but FakeAdapterStatics
            // answers the first with a null adapter and GetActivationFactory refuses the class for
            // the second.
            default:
                *state = wr::RadioState::On;
                break;
        }
        return wr::kOk;
    }

private:
    ble::AdapterAvailability availability_;
};

// Holds a copy of the adapter's state from when GetDefaultAsync ran. A later change of the radio
// shows only after asking for the default adapter again, because get_BluetoothAddress and
// GetRadioAsync both read this copy.
class FakeAdapter final : public FakeObject<wr::IBluetoothAdapter> {
public:
    FakeAdapter(std::shared_ptr<FakeWorld> world, ble::AdapterState state)
        : world_(std::move(world)), state_(std::move(state)) {}
    HResult TROVALIN_WINRT_CALL get_BluetoothAddress(uint64_t* address) override {
        if (address == nullptr) {
            return wr::kPointer;
        }
        *address = state_.address;
        return wr::kOk;
    }
    HResult TROVALIN_WINRT_CALL GetRadioAsync(wr::RadioOperation** operation) override {
        *operation = Start<wr::RadioOperation>(
            world_, [availability = state_.availability]() -> wr::IRadio* {
                return New<wr::IRadio, FakeRadio>(availability);
            });
        return wr::kOk;
    }

private:
    std::shared_ptr<FakeWorld> world_;
    ble::AdapterState state_;
};

class FakeAdapterStatics final : public FakeObject<wr::IBluetoothAdapterStatics> {
public:
    explicit FakeAdapterStatics(std::shared_ptr<FakeWorld> world) : world_(std::move(world)) {}
    HResult TROVALIN_WINRT_CALL GetDefaultAsync(wr::AdapterOperation** operation) override {
        *operation =
            Start<wr::AdapterOperation>(world_, [world = world_]() -> wr::IBluetoothAdapter* {
                // Asked afresh by each operation, so one factory kept by the caller still sees an
                // adapter that was switched off or removed since.
                const ble::AdapterState state = world->central.DefaultAdapter();
                if (state.availability == ble::AdapterAvailability::NoAdapter) {
                    // Having no adapter is a successful answer: the operation ends as Completed
                    // and its result is null.
                    return nullptr;
                }
                return New<wr::IBluetoothAdapter, FakeAdapter>(world, state);
            });
        return wr::kOk;
    }

private:
    std::shared_ptr<FakeWorld> world_;
};

}  // namespace

HResult FakeRuntime::InitializeMultithreaded() {
    return Call([&] { world_->central.EnterApartment(); });
}

HResult FakeRuntime::ActivateInstance(wr::HString classId, wr::IInspectable** instance) {
    if (instance == nullptr) {
        return wr::kPointer;
    }
    *instance = nullptr;
    // The scripted failure comes before the class check, so it applies to unknown class names as
    // well. The out pointer has already been cleared, so a failure from here on leaves null
    // behind.
    if (wr::Failed(world_->activationFailure.load())) {
        return world_->activationFailure.load();
    }
    // Only the watcher can be activated directly. The device and adapter classes are reached
    // through GetActivationFactory, and naming them here gives kClassNotRegistered.
    if (TextOf(classId) != wr::kWatcherClass) {
        return wr::kClassNotRegistered;
    }
    // If the radio refuses to create a watcher, the assignment never happens and the caller gets
    // the fault's code with a null instance.
    return Call([&] {
        *instance = New<wr::IBluetoothLEAdvertisementWatcher, FakeWatcher>(
            world_, world_->central.CreateAdvertisementWatcher());
    });
}

HResult FakeRuntime::GetActivationFactory(wr::HString classId, const wr::Iid& iid, void** factory) {
    if (factory == nullptr) {
        return wr::kPointer;
    }
    *factory = nullptr;
    if (wr::Failed(world_->activationFailure.load())) {
        return world_->activationFailure.load();
    }
    if (TextOf(classId) == wr::kAdapterClass) {
        // A radio without its Bluetooth service stands for a system without the class.
        if (world_->central.DefaultAdapter().availability ==
            ble::AdapterAvailability::ServiceUnavailable) {
            return wr::kClassNotRegistered;
        }
        // The factory leaves as a void pointer that the caller treats as the interface it named,
        // so only the exact statics interface is accepted. Even IInspectable gets kNoInterface
        // here.
        if (iid != wr::IBluetoothAdapterStatics::kIid) {
            return wr::kNoInterface;
        }
        *factory = New<wr::IBluetoothAdapterStatics, FakeAdapterStatics>(world_);
        return wr::kOk;
    }
    if (TextOf(classId) != wr::kDeviceClass) {
        return wr::kClassNotRegistered;
    }
    // An unknown class is reported before a wrong interface, so kNoInterface tells the caller that
    // the class itself was found.
    if (iid != wr::IBluetoothLEDeviceStatics::kIid) {
        return wr::kNoInterface;
    }
    *factory = New<wr::IBluetoothLEDeviceStatics, FakeDeviceStatics>(world_);
    return wr::kOk;
}

HResult FakeRuntime::CreateString(const char16_t* text, uint32_t length, wr::HString* string) {
    // Null text is accepted only with length 0, which gives the null handle. The length decides
    // where the text ends, not a terminator: the units 'a', 0, 'b' with length 3 make a string of
    // three units.
    if (string == nullptr || (text == nullptr && length != 0)) {
        return wr::kPointer;
    }
    *string = NewString(std::u16string(text, length));
    return wr::kOk;
}

HResult FakeRuntime::DeleteString(wr::HString string) {
    if (string != nullptr) {
        delete reinterpret_cast<FakeString*>(string);
        // Lowered only for a real handle, because NewString did not count the null one.
        fake_detail::liveStrings.fetch_sub(1);
    }
    return wr::kOk;
}

const char16_t* FakeRuntime::StringBuffer(wr::HString string, uint32_t* length) {
    const std::u16string_view text = TextOf(string);
    // The length is optional and counts UTF-16 units, not bytes: u"abc" gives 3.
    if (length != nullptr) {
        *length = static_cast<uint32_t>(text.size());
    }
    // An empty view has a null data pointer, so the null handle gets a literal instead and callers
    // always receive a readable, terminated buffer. For other handles the pointer is valid until
    // DeleteString.
    return string == nullptr ? u"" : text.data();
}

}  // namespace test_support
