/*
 * Turns text into runtime string handles and back, pairing each non-null handle with one deletion,
 * and holds the process-wide count that handler objects adjust.
 */
#include "ble/backends/winrt/winrt_glue.h"

namespace trovalin::ble::winrt {

namespace detail {
std::atomic<int> liveHandlerObjects{0};
}

int LiveHandlerObjects() {
    return detail::liveHandlerObjects.load();
}

OwnedString::OwnedString(std::shared_ptr<Runtime> runtime, std::u16string_view text)
    : runtime_(std::move(runtime)) {
    Check(runtime_->CreateString(text.data(), static_cast<uint32_t>(text.size()), &handle_));
}

OwnedString::~OwnedString() {
    if (handle_ != nullptr) {
        runtime_->DeleteString(handle_);
    }
}

std::u16string TakeString(Runtime& runtime, HString handle) {
    // The Windows Runtime represents an empty string as a null handle.
    if (handle == nullptr) {
        return {};
    }
    // Deletes the handle on both returns below and if copying throws; the copy is made before the
    // buffer goes.
    struct Deleter {
        Runtime& runtime;
        HString handle;
        ~Deleter() { runtime.DeleteString(handle); }
    } deleter{runtime, handle};
    uint32_t length = 0;
    const char16_t* text = runtime.StringBuffer(handle, &length);
    if (text == nullptr) {
        return {};
    }
    return std::u16string(text, length);
}

}  // namespace trovalin::ble::winrt
