#include "sim/vrserver/session_internal.h"

#include <cmath>
#include <cstdio>

namespace sim::detail {

Json PoseJson(const vr::TrackedDevicePose_t& pose) {
    Json matrix = Json::array();
    for (const auto& row : pose.mDeviceToAbsoluteTracking.m) {
        for (float value : row) {
            matrix.push_back(value);
        }
    }
    return {{"matrix", matrix},
            {"velocity", {pose.vVelocity.v[0], pose.vVelocity.v[1], pose.vVelocity.v[2]}},
            {"angular_velocity",
             {pose.vAngularVelocity.v[0], pose.vAngularVelocity.v[1], pose.vAngularVelocity.v[2]}},
            {"result", static_cast<int>(pose.eTrackingResult)},
            {"valid", pose.bPoseIsValid},
            {"connected", pose.bDeviceIsConnected}};
}

Json DriverPoseJson(const vr::DriverPose_t& pose) {
    return {{"position", {pose.vecPosition[0], pose.vecPosition[1], pose.vecPosition[2]}},
            {"rotation", {pose.qRotation.w, pose.qRotation.x, pose.qRotation.y, pose.qRotation.z}},
            {"velocity", {pose.vecVelocity[0], pose.vecVelocity[1], pose.vecVelocity[2]}},
            {"angular_velocity",
             {pose.vecAngularVelocity[0], pose.vecAngularVelocity[1], pose.vecAngularVelocity[2]}},
            {"result", static_cast<int>(pose.result)},
            {"valid", pose.poseIsValid},
            {"connected", pose.deviceIsConnected}};
}

// ---- Output -------------------------------------------------------------------------------------

void Session::Emit(const Json& event, Clock::time_point time, uint64_t frame,
                   const std::string& source, const std::string& line) {
    if (trace_.is_open()) {
        Json record = {{"t", std::round(Seconds(time) * 1e6) / 1e6}, {"frame", frame}};
        if (event.is_object()) {
            record.update(event);
        }
        trace_ << record.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
    }
    if (!line.empty()) {
        view_.Line(Format("%8.3f %6llu  %-6s %s", Seconds(time),
                          static_cast<unsigned long long>(frame), source.c_str(), line.c_str()));
    }
}

void Session::Say(const std::string& source, const std::string& line) {
    Emit({{"event", "note"}, {"source", source}, {"text", line}}, Clock::now(), frame_, source,
         line);
}

bool Session::OpenTrace() {
    if (options_.tracePath.empty()) {
        return true;
    }
    trace_.open(options_.tracePath, std::ios::out | std::ios::trunc);
    if (!trace_) {
        std::fprintf(stderr, "vrserver: cannot write the trace file %s\n",
                     options_.tracePath.string().c_str());
        return false;
    }
    return true;
}

}  // namespace sim::detail
