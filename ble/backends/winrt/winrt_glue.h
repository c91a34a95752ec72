// The COM plumbing the backend is made of: a reference-counting pointer, string handles, handler
// objects the platform calls, and blocking waits on asynchronous operations.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "ble/api/ble_api.h"
#include "ble/backends/winrt/winrt_abi.h"
#include "ble/backends/winrt/winrt_runtime.h"

namespace trovalin::ble::winrt {

// A failed HRESULT becomes the interface's PlatformError.
inline void Check(HResult result) {
    if (Failed(result)) {
        throw PlatformError(result);
    }
}

template <typename T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    ComPtr(const ComPtr& other) : pointer_(other.pointer_) { AddRef(); }
    ComPtr(ComPtr&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
    ComPtr& operator=(ComPtr other) noexcept {
        std::swap(pointer_, other.pointer_);
        return *this;
    }
    ~ComPtr() { Reset(); }

    // Takes over a reference the caller owns (an out parameter's).
    static ComPtr Attach(T* pointer) {
        ComPtr result;
        result.pointer_ = pointer;
        return result;
    }
    // Takes a reference of its own to an object the caller only borrows (an [in] parameter).
    static ComPtr Borrow(T* pointer) {
        ComPtr result = Attach(pointer);
        result.AddRef();
        return result;
    }

    T* Get() const { return pointer_; }
    T* operator->() const { return pointer_; }
    explicit operator bool() const { return pointer_ != nullptr; }
    // For an out parameter: releases what is held and gives the address to fill.
    T** Put() {
        Reset();
        return &pointer_;
    }
    void Reset() {
        if (T* pointer = std::exchange(pointer_, nullptr)) {
            pointer->Release();
        }
    }
    // QueryInterface for U; throws PlatformError when the object does not have it.
    template <typename U>
    ComPtr<U> As() const {
        ComPtr<U> result;
        if (pointer_ == nullptr) {
            throw PlatformError(kPointer);
        }
        Check(pointer_->QueryInterface(U::kIid, reinterpret_cast<void**>(result.Put())));
        return result;
    }

private:
    void AddRef() {
        if (pointer_ != nullptr) {
            pointer_->AddRef();
        }
    }
    T* pointer_ = nullptr;
};

// A string handle made by us, deleted when this goes.
class OwnedString {
public:
    OwnedString(std::shared_ptr<Runtime> runtime, std::u16string_view text);
    ~OwnedString();
    OwnedString(const OwnedString&) = delete;
    OwnedString& operator=(const OwnedString&) = delete;
    HString Get() const { return handle_; }

private:
    std::shared_ptr<Runtime> runtime_;
    HString handle_ = nullptr;
};

// The text of a string handle the platform handed out, which is deleted here.
std::u16string TakeString(Runtime& runtime, HString handle);

// Handler objects alive in this process, for tests.
int LiveHandlerObjects();

namespace detail {
extern std::atomic<int> liveHandlerObjects;
}

// The part every handler object shares: IUnknown, the instance's IID and IAgileObject (handlers
// are called from the platform's threads, never through a proxy), and an atomic count.
template <typename Interface>
class AgileHandler : public Interface, public IAgileObject {
public:
    AgileHandler() { detail::liveHandlerObjects.fetch_add(1); }
    virtual ~AgileHandler() { detail::liveHandlerObjects.fetch_sub(1); }
    AgileHandler(const AgileHandler&) = delete;
    AgileHandler& operator=(const AgileHandler&) = delete;

    HResult TROVALIN_WINRT_CALL QueryInterface(const Iid& iid, void** object) override {
        if (object == nullptr) {
            return kPointer;
        }
        if (iid == Interface::kIid || iid == IUnknown::kIid) {
            *object = static_cast<Interface*>(this);
        } else if (iid == IAgileObject::kIid) {
            *object = static_cast<IAgileObject*>(this);
        } else {
            *object = nullptr;
            return kNoInterface;
        }
        AddRef();
        return kOk;
    }
    uint32_t TROVALIN_WINRT_CALL AddRef() override { return refs_.fetch_add(1) + 1; }
    uint32_t TROVALIN_WINRT_CALL Release() override {
        const uint32_t left = refs_.fetch_sub(1) - 1;
        if (left == 0) {
            delete this;
        }
        return left;
    }

private:
    std::atomic<uint32_t> refs_{1};
};

// TypedEventHandler<Sender, Args>: calls `function`, which owns what it touches. Nothing escapes
// into the platform: an exception counts in `escaped` and the event is lost.
template <typename Handler, typename Sender, typename Args>
class EventHandler final : public AgileHandler<Handler> {
public:
    using Function = std::function<void(Sender*, Args*)>;
    EventHandler(Function function, std::shared_ptr<std::atomic<int>> escaped)
        : function_(std::move(function)), escaped_(std::move(escaped)) {}
    HResult TROVALIN_WINRT_CALL Invoke(Sender* sender, Args* args) override {
        try {
            function_(sender, args);
        } catch (...) {
            escaped_->fetch_add(1);
        }
        return kOk;
    }

private:
    Function function_;
    std::shared_ptr<std::atomic<int>> escaped_;
};

template <typename Handler, typename Sender, typename Args>
ComPtr<Handler> MakeEventHandler(std::function<void(Sender*, Args*)> function,
                                 std::shared_ptr<std::atomic<int>> escaped) {
    return ComPtr<Handler>::Attach(
        new EventHandler<Handler, Sender, Args>(std::move(function), std::move(escaped)));
}

// What every wait on this backend shares: Interrupt ends them all.
class Waits {
public:
    void Interrupt() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            interrupted_ = true;
        }
        changed_.notify_all();
    }
    void Resume() {
        std::lock_guard<std::mutex> lock(mutex_);
        interrupted_ = false;
    }

    // One operation's completion, set by its handler (possibly after the wait has given up).
    struct Completion {
        bool done = false;
        AsyncStatus status = AsyncStatus::Started;
    };
    void Complete(Completion& completion, AsyncStatus status) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            completion.done = true;
            completion.status = status;
        }
        changed_.notify_all();
    }
    // The operation's status once it completed, or nothing once interrupted.
    bool WaitFor(const Completion& completion, AsyncStatus& status) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return completion.done || interrupted_; });
        if (interrupted_) {
            return false;
        }
        status = completion.status;
        return true;
    }
    bool Interrupted() {
        std::lock_guard<std::mutex> lock(mutex_);
        return interrupted_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool interrupted_ = false;
};

template <typename Operation>
class CompletedHandler final : public AgileHandler<typename Operation::CompletedHandler> {
public:
    CompletedHandler(std::shared_ptr<Waits> waits, std::shared_ptr<Waits::Completion> completion)
        : waits_(std::move(waits)), completion_(std::move(completion)) {}
    HResult TROVALIN_WINRT_CALL Invoke(Operation*, AsyncStatus status) override {
        waits_->Complete(*completion_, status);
        return kOk;
    }

private:
    std::shared_ptr<Waits> waits_;
    std::shared_ptr<Waits::Completion> completion_;
};

// Blocks until the operation completes on whichever thread the platform completes it, and gives
// its result: an interface as a ComPtr, an enumeration as its value. Throws PlatformError: the
// failed HRESULT of a call, the operation's ErrorCode when it ended in Error, E_ABORT when it was
// cancelled or the wait was interrupted (the operation is then cancelled).
template <typename Operation>
auto Await(const std::shared_ptr<Waits>& waits, const ComPtr<Operation>& operation) {
    using Result = typename Operation::ResultType;
    if (!operation) {
        throw PlatformError(kPointer);
    }
    const ComPtr<IAsyncInfo> info = operation.template As<IAsyncInfo>();
    const auto cancel = [&] {
        info->Cancel();
        throw PlatformError(kAbort);
    };
    if (waits->Interrupted()) {
        cancel();
    }
    auto completion = std::make_shared<Waits::Completion>();
    // The platform calls the handler at once, on this thread, when the operation had already
    // completed: the wait below then does not block.
    {
        auto handler = ComPtr<typename Operation::CompletedHandler>::Attach(
            new CompletedHandler<Operation>(waits, completion));
        Check(operation->put_Completed(handler.Get()));
    }
    AsyncStatus status = AsyncStatus::Started;
    if (!waits->WaitFor(*completion, status)) {
        cancel();
    }
    if (status == AsyncStatus::Error) {
        HResult code = kFail;
        Check(info->get_ErrorCode(&code));
        throw PlatformError(Failed(code) ? code : kFail);
    }
    if (status != AsyncStatus::Completed) {
        throw PlatformError(kAbort);
    }
    if constexpr (std::is_pointer_v<Result>) {
        using Interface = std::remove_pointer_t<Result>;
        ComPtr<Interface> result;
        Check(operation->GetResults(result.Put()));
        return result;
    } else {
        Result result{};
        Check(operation->GetResults(&result));
        return result;
    }
}

}  // namespace trovalin::ble::winrt
