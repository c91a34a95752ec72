// The few flat functions of the Windows Runtime the backend needs: the apartment, activation and
// string handles. The backend reaches the platform only through this interface and the objects it
// hands out, so the same backend code runs against the real runtime (winrt_runtime_win32.cpp) and
// against test fakes.
#pragma once

#include <cstdint>
#include <memory>

#include "ble/backends/winrt/winrt_abi.h"

namespace trovalin::ble::winrt {

class Runtime {
public:
    virtual ~Runtime() = default;
    // CoInitializeEx(nullptr, COINIT_MULTITHREADED) for the calling thread.
    virtual HResult InitializeMultithreaded() = 0;
    // RoActivateInstance: a new instance of the class, by its default constructor.
    virtual HResult ActivateInstance(HString classId, IInspectable** instance) = 0;
    // RoGetActivationFactory: the class's factory or statics, as the interface `iid`.
    virtual HResult GetActivationFactory(HString classId, const Iid& iid, void** factory) = 0;
    // WindowsCreateString, WindowsDeleteString, WindowsGetStringRawBuffer. A null handle is the
    // empty string.
    virtual HResult CreateString(const char16_t* text, uint32_t length, HString* string) = 0;
    virtual HResult DeleteString(HString string) = 0;
    virtual const char16_t* StringBuffer(HString string, uint32_t* length) = 0;
};

// The system's runtime (Windows only): combase.dll's functions, looked up when first used, so that
// a system without them fails the first call rather than the driver's loading.
std::shared_ptr<Runtime> SystemRuntime();

}  // namespace trovalin::ble::winrt
