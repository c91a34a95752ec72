/*
 * Sends each event to the trace file as a JSON line and its text to the console. Say builds a note
 * and passes it through Emit. Open must succeed with a path before Emit writes records; until then
 * Emit skips the file and still shows lines.
 */
#include "sim/vrserver/session_trace.h"

#include <cmath>
#include <cstdio>

namespace sim::detail {

void TraceWriter::Emit(const Json& event, Clock::time_point time, uint64_t frame,
                       const std::string& source, const std::string& line) {
    if (file_.is_open()) {
        // Rounded to microseconds: 1.23456789 becomes 1.234568.
        Json record = {{"t", std::round(clock_.Seconds(time) * 1e6) / 1e6}, {"frame", frame}};
        if (event.is_object()) {
            // A "t" or "frame" in the event replaces the stamp.
            record.update(event);
        }
        // Invalid UTF-8 is replaced, since dump would otherwise throw on it.
        file_ << record.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
    }
    if (!line.empty()) {
        view_.Line(Format("%8.3f %6llu  %-6s %s", clock_.Seconds(time),
                          static_cast<unsigned long long>(frame), source.c_str(), line.c_str()));
    }
}

void TraceWriter::Say(const std::string& source, const std::string& line) {
    Emit({{"event", "note"}, {"source", source}, {"text", line}}, Clock::now(), clock_.Frame(),
         source, line);
}

bool TraceWriter::Open(const std::filesystem::path& path) {
    if (path.empty()) {
        return true;
    }
    file_.open(path, std::ios::out | std::ios::trunc);
    if (!file_) {
        std::fprintf(stderr, "vrserver: cannot write the trace file %s\n", path.string().c_str());
        return false;
    }
    return true;
}

void TraceWriter::Flush() {
    if (file_.is_open()) {
        file_.flush();
    }
}

}  // namespace sim::detail
