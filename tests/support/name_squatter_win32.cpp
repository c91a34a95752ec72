// An event object under the name: named kernel objects share one namespace, so a file mapping
// cannot be created under it.
#include <windows.h>

#include "tests/support/name_squatter.h"

namespace test_support {

NameSquatter::NameSquatter(const std::string& name) : name_(name) {
    native_ = CreateEventA(nullptr, TRUE, FALSE, name_.c_str());
    holds_ = native_ != nullptr && GetLastError() != ERROR_ALREADY_EXISTS;
}

NameSquatter::~NameSquatter() {
    if (native_ != nullptr) {
        CloseHandle(static_cast<HANDLE>(native_));
    }
}

}  // namespace test_support
