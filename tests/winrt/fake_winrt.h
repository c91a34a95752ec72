// Fake Windows Runtime objects for the backend's tests, implementing our ABI declarations
// (winrt_abi.h) as adapters over the simulated radio: the radio's peripherals, faults, holds and
// threads stand behind them. The watcher's and the devices' events arrive on the radio's delivery
// thread; every asynchronous operation completes later, on a worker thread of its own (or, when
// scripted, before the call that starts it returns). A radio fault becomes what the platform would
// give: a failed HRESULT from a plain call, an operation ending in Error with the fault's code.
//
// Every fake object and string counts itself while alive, so a test can check that every
// reference the backend took was given back.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ble/backends/winrt/winrt_abi.h"
#include "ble/backends/winrt/winrt_runtime.h"
#include "sim/radio/sim_radio.h"

namespace test_support {

namespace wr = trovalin::ble::winrt;

// Fake objects and strings alive in this process, and operations cancelled while pending.
int LiveFakeObjects();
int LiveFakeStrings();
int CanceledFakeOperations();

// What the fakes share: the radio, the script and the worker threads.
class FakeWorld {
public:
    explicit FakeWorld(sim::Radio& radio) : radio(radio), central(radio.Central()) {}
    ~FakeWorld() { JoinWorkers(); }

    sim::Radio& radio;
    trovalin::ble::BluetoothLE& central;

    // Script: asynchronous operations complete before the call that starts them returns.
    std::atomic<bool> completeBeforeReturn{false};
    // Script: the next asynchronous operation is cancelled by the runtime itself (it completes as
    // Canceled, as when the system gives a GATT request up), with nobody having asked.
    std::atomic<bool> cancelNextOperation{false};
    // Script: activation of every class fails with this HRESULT (0: as registered).
    std::atomic<wr::HResult> activationFailure{0};

    // Runs `work` on a worker thread of its own.
    void Spawn(std::function<void()> work);
    // Waits until every worker has ended.
    void JoinWorkers();
    // The cache modes that GATT queries asked for, in order.
    std::vector<wr::BluetoothCacheMode> CacheModes();
    void RecordCacheMode(wr::BluetoothCacheMode mode);

private:
    std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::vector<wr::BluetoothCacheMode> cacheModes_;
};

class FakeRuntime final : public wr::Runtime {
public:
    explicit FakeRuntime(std::shared_ptr<FakeWorld> world) : world_(std::move(world)) {}

    wr::HResult InitializeMultithreaded() override;
    wr::HResult ActivateInstance(wr::HString classId, wr::IInspectable** instance) override;
    wr::HResult GetActivationFactory(wr::HString classId, const wr::Iid& iid,
                                     void** factory) override;
    wr::HResult CreateString(const char16_t* text, uint32_t length, wr::HString* string) override;
    wr::HResult DeleteString(wr::HString string) override;
    const char16_t* StringBuffer(wr::HString string, uint32_t* length) override;

private:
    std::shared_ptr<FakeWorld> world_;
};

// ---- Pieces the glue tests use directly ---------------------------------------------------------

// A reference-counted fake of the interfaces listed; QueryInterface answers IUnknown,
// IInspectable (as the first interface) and each of them.
template <typename First, typename... Rest>
class FakeObject : public First, public Rest... {
public:
    FakeObject();
    virtual ~FakeObject();
    FakeObject(const FakeObject&) = delete;
    FakeObject& operator=(const FakeObject&) = delete;

    wr::HResult TROVALIN_WINRT_CALL QueryInterface(const wr::Iid& iid, void** object) override {
        if (object == nullptr) {
            return wr::kPointer;
        }
        void* found = nullptr;
        if (iid == wr::IUnknown::kIid || iid == wr::IInspectable::kIid || iid == First::kIid) {
            found = static_cast<First*>(this);
        } else {
            static_cast<void>(
                ((iid == Rest::kIid ? (found = static_cast<Rest*>(this), true) : false) || ...));
        }
        *object = found;
        if (found == nullptr) {
            return wr::kNoInterface;
        }
        AddRef();
        return wr::kOk;
    }
    uint32_t TROVALIN_WINRT_CALL AddRef() override { return refs_.fetch_add(1) + 1; }
    uint32_t TROVALIN_WINRT_CALL Release() override {
        const uint32_t left = refs_.fetch_sub(1) - 1;
        if (left == 0) {
            delete this;
        }
        return left;
    }
    uint32_t References() const { return refs_.load(); }

private:
    std::atomic<uint32_t> refs_{1};
};

namespace fake_detail {
extern std::atomic<int> liveObjects;
extern std::atomic<int> canceledOperations;
}  // namespace fake_detail

template <typename First, typename... Rest>
FakeObject<First, Rest...>::FakeObject() {
    fake_detail::liveObjects.fetch_add(1);
}
template <typename First, typename... Rest>
FakeObject<First, Rest...>::~FakeObject() {
    fake_detail::liveObjects.fetch_sub(1);
}

// An asynchronous operation that a test completes by hand, or that a worker completes.
template <typename Operation>
class FakeOperation final : public FakeObject<Operation, wr::IAsyncInfo> {
public:
    using Result = typename Operation::ResultType;

    // Completes it: Completed with `result`, or Error with `error` when that is a failure code.
    void Complete(Result result, wr::HResult error = wr::kOk) {
        typename Operation::CompletedHandler* handler = nullptr;
        wr::AsyncStatus status = wr::AsyncStatus::Completed;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (status_ != wr::AsyncStatus::Started) {
                Drop(result);
                return;
            }
            if (canceled_) {
                status = wr::AsyncStatus::Canceled;
                Drop(result);
            } else if (wr::Failed(error)) {
                status = wr::AsyncStatus::Error;
                error_ = error;
                Drop(result);
            } else {
                result_ = result;
            }
            status_ = status;
            handler = handler_;
            if (handler != nullptr) {
                handler->AddRef();
            }
        }
        if (handler != nullptr) {
            handler->Invoke(this, status);
            handler->Release();
        }
    }
    // The runtime gives the operation up by itself: it completes as Canceled.
    void CancelBySystem() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            canceled_ = true;
        }
        Complete(Result{});
    }
    bool Canceled() {
        std::lock_guard<std::mutex> lock(mutex_);
        return canceled_;
    }
    bool HandlerSet() {
        std::lock_guard<std::mutex> lock(mutex_);
        return handler_ != nullptr;
    }

    wr::HResult TROVALIN_WINRT_CALL
    put_Completed(typename Operation::CompletedHandler* handler) override {
        wr::AsyncStatus status;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (handler_ != nullptr) {
                return static_cast<wr::HResult>(0x80000018);  // E_ILLEGAL_DELEGATE_ASSIGNMENT
            }
            if (handler == nullptr) {
                return wr::kPointer;
            }
            handler_ = handler;
            handler_->AddRef();
            status = status_;
        }
        // Already complete: the handler runs now, on the caller's thread.
        if (status != wr::AsyncStatus::Started) {
            handler->Invoke(this, status);
        }
        return wr::kOk;
    }
    wr::HResult TROVALIN_WINRT_CALL
    get_Completed(typename Operation::CompletedHandler** handler) override {
        std::lock_guard<std::mutex> lock(mutex_);
        *handler = handler_;
        if (handler_ != nullptr) {
            handler_->AddRef();
        }
        return wr::kOk;
    }
    wr::HResult TROVALIN_WINRT_CALL GetResults(Result* results) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (status_ != wr::AsyncStatus::Completed) {
            return wr::kIllegalMethodCall;
        }
        *results = result_;
        if constexpr (std::is_pointer_v<Result>) {
            if (result_ != nullptr) {
                result_->AddRef();
            }
        }
        return wr::kOk;
    }
    wr::HResult TROVALIN_WINRT_CALL get_Status(wr::AsyncStatus* status) override {
        std::lock_guard<std::mutex> lock(mutex_);
        *status = status_;
        return wr::kOk;
    }
    wr::HResult TROVALIN_WINRT_CALL get_ErrorCode(wr::HResult* error) override {
        std::lock_guard<std::mutex> lock(mutex_);
        *error = error_;
        return wr::kOk;
    }
    wr::HResult TROVALIN_WINRT_CALL Cancel() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (status_ == wr::AsyncStatus::Started && !canceled_) {
            canceled_ = true;
            fake_detail::canceledOperations.fetch_add(1);
        }
        return wr::kOk;
    }
    wr::HResult TROVALIN_WINRT_CALL Close() override { return wr::kOk; }

    ~FakeOperation() override {
        if (handler_ != nullptr) {
            handler_->Release();
        }
        Drop(result_);
    }

private:
    static void Drop(Result& result) {
        if constexpr (std::is_pointer_v<Result>) {
            if (result != nullptr) {
                result->Release();
            }
            result = nullptr;
        }
    }

    std::mutex mutex_;
    wr::AsyncStatus status_ = wr::AsyncStatus::Started;
    wr::HResult error_ = wr::kOk;
    bool canceled_ = false;
    Result result_{};
    typename Operation::CompletedHandler* handler_ = nullptr;
};

}  // namespace test_support
