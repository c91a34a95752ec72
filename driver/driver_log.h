// Every driver message goes to the host's IVRDriverLog, one line per call, without a newline. The
// texts are named in driver_log_lines.h.
#pragma once

#include <string_view>

#include "driver/driver_log_lines.h"

namespace trovalin {

void DriverLog(const char* message) noexcept;
// A fixed prefix (ending in ": ") followed directly by a variable text, as one line.
void DriverLog(std::string_view prefix, std::string_view text) noexcept;

// Runs an entry point called by the host or the platform so that no exception escapes into the
// caller: anything thrown is logged as "Unexpected error in <where>" and `fallback` is returned.
template <typename R, typename F>
R Guarded(const char* where, R fallback, F&& body) noexcept;
template <typename F>
void Guarded(const char* where, F&& body) noexcept;

void LogUnexpectedError(const char* where) noexcept;

template <typename R, typename F>
R Guarded(const char* where, R fallback, F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        LogUnexpectedError(where);
        return fallback;
    }
}

template <typename F>
void Guarded(const char* where, F&& body) noexcept {
    try {
        body();
    } catch (...) {
        LogUnexpectedError(where);
    }
}

}  // namespace trovalin
