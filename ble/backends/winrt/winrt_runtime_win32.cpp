// The system's Windows Runtime: CoInitializeEx from ole32 (imported), the activation and string
// functions from combase.dll, looked up on first use. Looking them up rather than importing them
// keeps the driver loadable where they are missing; such a system fails the first call instead.
#include <objbase.h>
#include <windows.h>

#include <mutex>

#include "ble/backends/winrt/winrt_runtime.h"

namespace trovalin::ble::winrt {

namespace {

// The signatures of combase's exports, in our declarations' types (an HSTRING is a pointer, a
// REFIID a reference to a GUID, which our Iid is laid out as).
using ActivateInstanceFunction = HRESULT(WINAPI*)(HString, IInspectable**);
using GetActivationFactoryFunction = HRESULT(WINAPI*)(HString, const Iid&, void**);
using CreateStringFunction = HRESULT(WINAPI*)(const char16_t*, UINT32, HString*);
using DeleteStringFunction = HRESULT(WINAPI*)(HString);
using StringBufferFunction = const char16_t*(WINAPI*)(HString, UINT32*);

static_assert(sizeof(Iid) == sizeof(GUID));
static_assert(sizeof(char16_t) == sizeof(WCHAR));

template <typename Function>
Function Lookup(HMODULE module, const char* name) {
    if (module == nullptr) {
        return nullptr;
    }
    // GetProcAddress gives a generic function pointer; the cast through void* names the real type.
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

class SystemRuntimeImpl final : public Runtime {
public:
    HResult InitializeMultithreaded() override {
        // S_FALSE: this thread was already in the multithreaded apartment; still success.
        return CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    }
    HResult ActivateInstance(HString classId, IInspectable** instance) override {
        Load();
        return activateInstance_ != nullptr ? activateInstance_(classId, instance) : kMissing;
    }
    HResult GetActivationFactory(HString classId, const Iid& iid, void** factory) override {
        Load();
        return getActivationFactory_ != nullptr ? getActivationFactory_(classId, iid, factory)
                                                : kMissing;
    }
    HResult CreateString(const char16_t* text, uint32_t length, HString* string) override {
        Load();
        return createString_ != nullptr ? createString_(text, length, string) : kMissing;
    }
    HResult DeleteString(HString string) override {
        Load();
        return deleteString_ != nullptr ? deleteString_(string) : kMissing;
    }
    const char16_t* StringBuffer(HString string, uint32_t* length) override {
        Load();
        if (stringBuffer_ == nullptr) {
            *length = 0;
            return u"";
        }
        UINT32 size = 0;
        const char16_t* text = stringBuffer_(string, &size);
        *length = size;
        return text;
    }

private:
    // ERROR_PROC_NOT_FOUND as an HRESULT.
    static constexpr HResult kMissing = static_cast<HResult>(0x8007007F);

    void Load() {
        std::call_once(loaded_, [this] {
            // Kept loaded for the life of the process: objects it made may outlive any owner here.
            const HMODULE combase = LoadLibraryW(L"combase.dll");
            activateInstance_ = Lookup<ActivateInstanceFunction>(combase, "RoActivateInstance");
            getActivationFactory_ =
                Lookup<GetActivationFactoryFunction>(combase, "RoGetActivationFactory");
            createString_ = Lookup<CreateStringFunction>(combase, "WindowsCreateString");
            deleteString_ = Lookup<DeleteStringFunction>(combase, "WindowsDeleteString");
            stringBuffer_ = Lookup<StringBufferFunction>(combase, "WindowsGetStringRawBuffer");
        });
    }

    std::once_flag loaded_;
    ActivateInstanceFunction activateInstance_ = nullptr;
    GetActivationFactoryFunction getActivationFactory_ = nullptr;
    CreateStringFunction createString_ = nullptr;
    DeleteStringFunction deleteString_ = nullptr;
    StringBufferFunction stringBuffer_ = nullptr;
};

}  // namespace

std::shared_ptr<Runtime> SystemRuntime() {
    static const std::shared_ptr<Runtime> runtime = std::make_shared<SystemRuntimeImpl>();
    return runtime;
}

}  // namespace trovalin::ble::winrt
