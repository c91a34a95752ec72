// The Windows Runtime backend's glue where the scenario table cannot show a fault: waits on
// operations that complete early, late or not at all, handler objects as the platform sees them,
// and string handles.
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ble/backends/winrt/winrt_backend.h"
#include "ble/backends/winrt/winrt_glue.h"
#include "sim/pistol/pistol_peripheral.h"
#include "sim/radio/sim_radio.h"
#include "tests/support/pistol_lines.h"
#include "tests/winrt/fake_winrt.h"

namespace {

using namespace std::chrono_literals;
namespace ble = trovalin::ble;
namespace wr = trovalin::ble::winrt;
using test_support::FakeObject;
using test_support::FakeOperation;

using test_support::pistol_lines::kPistolAddress;
constexpr auto kTimeout = 10s;

class WinrtGlue : public ::testing::Test {
protected:
    void SetUp() override { radio_.Reset(); }
    void TearDown() override {
        backend_.reset();
        world_->JoinWorkers();
        radio_.Reset();
        EXPECT_EQ(test_support::LiveFakeObjects(), 0) << "a runtime object was not released";
        EXPECT_EQ(test_support::LiveFakeStrings(), 0) << "a string handle was not deleted";
        EXPECT_EQ(wr::LiveHandlerObjects(), 0) << "a handler object leaked";
    }

    sim::Radio& radio_ = sim::Radio::Get();
    std::shared_ptr<test_support::FakeWorld> world_ =
        std::make_shared<test_support::FakeWorld>(radio_);
    std::shared_ptr<test_support::FakeRuntime> runtime_ =
        std::make_shared<test_support::FakeRuntime>(world_);
    std::unique_ptr<wr::WinrtBluetoothLE> backend_ =
        std::make_unique<wr::WinrtBluetoothLE>(runtime_);
};

using WriteOperation = FakeOperation<wr::WriteOperation>;

enum class When { BeforeTheWait, FromAnotherThread };

struct AwaitCase {
    const char* name;
    When when;
    int32_t result;
    wr::HResult error;  // a failure: the operation ends in Error with it
};

// The wait gives the result or the operation's error however the completion and the wait
// interleave, including a completion before the handler is set (the platform then calls the
// handler inside put_Completed).
TEST_F(WinrtGlue, AwaitGivesTheOutcomeWhenEverTheOperationCompletes) {
    const auto waits = std::make_shared<wr::Waits>();
    const AwaitCase cases[] = {
        {"done before the wait", When::BeforeTheWait, 2, wr::kOk},
        {"done later, elsewhere", When::FromAnotherThread, 1, wr::kOk},
        {"failed before the wait", When::BeforeTheWait, 0, static_cast<wr::HResult>(0x8007001F)},
        {"failed later, elsewhere", When::FromAnotherThread, 0,
         static_cast<wr::HResult>(0x80070490)},
    };
    for (const AwaitCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto operation = wr::ComPtr<WriteOperation>::Attach(new WriteOperation());
        std::thread completer;
        if (c.when == When::BeforeTheWait) {
            operation->Complete(c.result, c.error);
        } else {
            completer = std::thread([&] {
                const auto deadline = std::chrono::steady_clock::now() + kTimeout;
                while (!operation->HandlerSet() && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::yield();
                }
                operation->Complete(c.result, c.error);
            });
        }
        const auto typed = wr::ComPtr<wr::WriteOperation>::Borrow(operation.Get());
        if (wr::Failed(c.error)) {
            try {
                wr::Await(waits, typed);
                ADD_FAILURE() << "no error";
            } catch (const ble::PlatformError& error) {
                EXPECT_EQ(error.code(), c.error);
            }
        } else {
            EXPECT_EQ(wr::Await(waits, typed), c.result);
        }
        if (completer.joinable()) {
            completer.join();
        }
    }
}

// Interrupt wakes a wait the platform never completes: the operation is cancelled and the call
// throws E_ABORT; until Resume, later waits end at once; afterwards they block and complete again.
TEST_F(WinrtGlue, InterruptEndsABlockedWaitAndLaterOnesUntilResume) {
    radio_.AddPeripheral(sim::PistolPeripheral(kPistolAddress));
    radio_.Hold(sim::Operation::FromBluetoothAddress);
    const int canceled = test_support::CanceledFakeOperations();
    auto blocked = std::async(std::launch::async, [&] {
        try {
            backend_->FromBluetoothAddress(kPistolAddress);
            return wr::kOk;
        } catch (const ble::PlatformError& error) {
            return error.code();
        }
    });
    ASSERT_TRUE(radio_.WaitForHeld(sim::Operation::FromBluetoothAddress, kTimeout));
    backend_->Interrupt();
    ASSERT_EQ(blocked.wait_for(kTimeout), std::future_status::ready);
    EXPECT_EQ(blocked.get(), static_cast<wr::HResult>(0x80004004));
    EXPECT_EQ(test_support::CanceledFakeOperations(), canceled + 1);

    // The held operation is still pending on the radio: the cancelled operation completes as
    // Canceled once it is released, and nobody waits for it any more.
    EXPECT_THROW(backend_->FromBluetoothAddress(kPistolAddress), ble::PlatformError);
    radio_.Release(sim::Operation::FromBluetoothAddress);
    world_->JoinWorkers();

    backend_->Resume();
    EXPECT_NE(backend_->FromBluetoothAddress(kPistolAddress), nullptr);
}

// A watcher that keeps the handler objects given to it, so the test can play the platform.
class KeepingWatcher final : public FakeObject<wr::IBluetoothLEAdvertisementWatcher> {
public:
    wr::HResult TROVALIN_WINRT_CALL put_ScanningMode(int32_t) override { return wr::kOk; }
    wr::HResult TROVALIN_WINRT_CALL Start() override { return wr::kOk; }
    wr::HResult TROVALIN_WINRT_CALL Stop() override { return wr::kOk; }
    wr::HResult TROVALIN_WINRT_CALL add_Received(wr::ReceivedEventHandler* handler,
                                                 wr::EventRegistrationToken* token) override {
        handler->AddRef();
        received = handler;
        token->value = 42;
        return wr::kOk;
    }
    wr::HResult TROVALIN_WINRT_CALL remove_Received(wr::EventRegistrationToken token) override {
        removedToken = token.value;
        if (received != nullptr) {
            received->Release();
            received = nullptr;
        }
        return wr::kOk;
    }
    wr::HResult TROVALIN_WINRT_CALL add_Stopped(wr::StoppedEventHandler*,
                                                wr::EventRegistrationToken*) override {
        return wr::kNotImplemented;
    }
    wr::HResult TROVALIN_WINRT_CALL remove_Stopped(wr::EventRegistrationToken) override {
        return wr::kNotImplemented;
    }

    wr::ReceivedEventHandler* received = nullptr;
    int64_t removedToken = 0;
};

class KeepingRuntime final : public wr::Runtime {
public:
    KeepingRuntime(std::shared_ptr<wr::Runtime> strings, KeepingWatcher* watcher)
        : strings_(std::move(strings)), watcher_(watcher) {}
    wr::HResult InitializeMultithreaded() override { return wr::kOk; }
    wr::HResult ActivateInstance(wr::HString, wr::IInspectable** instance) override {
        watcher_->AddRef();
        *instance = watcher_;
        return wr::kOk;
    }
    wr::HResult GetActivationFactory(wr::HString, const wr::Iid&, void**) override {
        return wr::kClassNotRegistered;
    }
    wr::HResult CreateString(const char16_t* text, uint32_t length, wr::HString* string) override {
        return strings_->CreateString(text, length, string);
    }
    wr::HResult DeleteString(wr::HString string) override { return strings_->DeleteString(string); }
    const char16_t* StringBuffer(wr::HString string, uint32_t* length) override {
        return strings_->StringBuffer(string, length);
    }

private:
    std::shared_ptr<wr::Runtime> strings_;
    KeepingWatcher* watcher_;
};

class Args final : public FakeObject<wr::IBluetoothLEAdvertisementReceivedEventArgs> {
public:
    wr::HResult TROVALIN_WINRT_CALL get_BluetoothAddress(uint64_t* address) override {
        *address = kPistolAddress;
        return wr::kOk;
    }
    wr::HResult TROVALIN_WINRT_CALL get_Advertisement(wr::IBluetoothLEAdvertisement**) override {
        return wr::kFail;
    }
};

// The handler object as the platform sees it: it answers its own instance IID, IUnknown and
// IAgileObject and nothing else; a delivery the platform had begun before the removal still
// reaches the handler, safely; the last release frees what the handler owns; and what the
// handler throws stays inside it.
TEST_F(WinrtGlue, HandlerObjectsAreAgileAndOwnWhatTheyTouch) {
    auto* watcher = new KeepingWatcher();
    wr::WinrtBluetoothLE backend(std::make_shared<KeepingRuntime>(runtime_, watcher));
    std::shared_ptr<ble::AdvertisementWatcher> own = backend.CreateAdvertisementWatcher();

    auto touched = std::make_shared<int>(0);
    std::weak_ptr<int> watch = touched;
    const ble::EventToken token = own->AddReceived(
        [touched](ble::AdvertisementWatcher&, const ble::AdvertisementReceivedEventArgs& args) {
            ++*touched;
            if (args.BluetoothAddress() == kPistolAddress) {
                args.LocalName();  // fails: the exception is the handler's, not the platform's
            }
        });
    touched.reset();
    wr::ReceivedEventHandler* handler = watcher->received;
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(wr::LiveHandlerObjects(), 1);

    const struct {
        wr::Iid iid;
        bool answered;
    } interfaces[] = {
        {wr::ReceivedEventHandler::kIid, true}, {wr::IUnknown::kIid, true},
        {wr::IAgileObject::kIid, true},         {wr::StoppedEventHandler::kIid, false},
        {wr::IInspectable::kIid, false},
    };
    for (const auto& entry : interfaces) {
        void* object = nullptr;
        const wr::HResult result = handler->QueryInterface(entry.iid, &object);
        EXPECT_EQ(result == wr::kOk, entry.answered);
        EXPECT_EQ(object != nullptr, entry.answered);
        if (object != nullptr) {
            static_cast<wr::IUnknown*>(object)->Release();
        }
    }

    handler->AddRef();  // a delivery in flight
    own->RemoveReceived(token);
    EXPECT_EQ(watcher->removedToken, 42);
    auto* args = new Args();
    EXPECT_EQ(handler->Invoke(watcher, args), wr::kOk);
    args->Release();
    EXPECT_EQ(*watch.lock(), 1);
    EXPECT_EQ(backend.EscapedHandlerErrors(), 1);
    EXPECT_EQ(handler->Release(), 0u);
    EXPECT_TRUE(watch.expired()) << "the handler's state outlived its last reference";
    own.reset();
    watcher->Release();
    EXPECT_EQ(wr::LiveHandlerObjects(), 0);
}

// Names pass through string handles as UTF-16 code units, characters outside the BMP included;
// an activation the platform refuses is the thrown platform error.
TEST_F(WinrtGlue, NamesAndActivationFailures) {
    sim::Peripheral pistol = sim::PistolPeripheral(kPistolAddress);
    pistol.name = u"Pistol \u00e9\U0001F52B";
    radio_.AddPeripheral(pistol);
    backend_->EnterApartment();
    std::shared_ptr<ble::AdvertisementWatcher> watcher = backend_->CreateAdvertisementWatcher();
    std::promise<std::u16string> heard;
    const ble::EventToken token = watcher->AddReceived(
        [&heard](ble::AdvertisementWatcher&, const ble::AdvertisementReceivedEventArgs& args) {
            heard.set_value(args.LocalName());
        });
    watcher->Start();
    radio_.Advertise(kPistolAddress);
    auto name = heard.get_future();
    ASSERT_EQ(name.wait_for(kTimeout), std::future_status::ready);
    EXPECT_EQ(name.get(), pistol.name);
    watcher->RemoveReceived(token);
    watcher->Stop();
    watcher.reset();
    ASSERT_TRUE(radio_.WaitUntilIdle());

    world_->activationFailure.store(wr::kClassNotRegistered);
    for (int i = 0; i < 2; ++i) {
        try {
            if (i == 0) {
                backend_->CreateAdvertisementWatcher();
            } else {
                backend_->FromBluetoothAddress(kPistolAddress);
            }
            ADD_FAILURE() << "activation " << i << " did not fail";
        } catch (const ble::PlatformError& error) {
            EXPECT_EQ(error.code(), wr::kClassNotRegistered);
        }
    }
}

}  // namespace
