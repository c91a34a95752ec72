#include "driver/driver_log.h"

#include <string>

#include <openvr_driver.h>

namespace trovalin {

void DriverLog(const char* message) noexcept {
    if (vr::IVRDriverLog* log = vr::VRDriverLog()) {
        log->Log(message);
    }
}

void DriverLog(std::string_view prefix, std::string_view text) noexcept {
    try {
        std::string line;
        line.reserve(prefix.size() + text.size());
        line.append(prefix).append(text);
        DriverLog(line.c_str());
    } catch (...) {
        // Out of memory while building the line: the message is lost, nothing else is.
    }
}

void LogUnexpectedError(const char* where) noexcept {
    DriverLog(log_text::kUnexpectedError, where);
}

}  // namespace trovalin
