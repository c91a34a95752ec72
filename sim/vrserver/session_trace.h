// What a session tells: each event as a JSON line in the trace file (when there is one), and the
// lines that scroll on the console, both stamped with the session's seconds and a frame.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "sim/vrserver/console_view.h"
#include "sim/vrserver/session_clock.h"
#include "sim/vrserver/session_text.h"

namespace sim::detail {

class TraceWriter {
public:
    TraceWriter(ConsoleView& view, const SessionClock& clock) : view_(view), clock_(clock) {}

    // Opens the trace file; an empty path: no trace. False (and a message) when it cannot be
    // written.
    bool Open(const std::filesystem::path& path);
    bool IsOpen() const { return file_.is_open(); }

    // The event goes to the trace; the line, when not empty, scrolls, marked with its source.
    void Emit(const Json& event, Clock::time_point time, uint64_t frame, const std::string& source,
              const std::string& line);
    // A note of the session's own, now.
    void Say(const std::string& source, const std::string& line);
    // Writes out what the trace file holds back.
    void Flush();

private:
    ConsoleView& view_;
    const SessionClock& clock_;
    std::ofstream file_;
};

}  // namespace sim::detail
