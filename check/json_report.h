// The check's findings as one JSON document, for bug reports (trovalin_check --json): what ran
// where, every check with its facts, the notifications seen and whether everything passed.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "check/check_item.h"

namespace trovalin::check {

// Where the check ran, for the head of the document.
struct RunDescription {
    std::string program;
    std::string version;
    std::string platform;  // "linux", "windows"
    std::string backend;   // the Bluetooth LE backend: "bluez", "winrt", "sim"
    std::string time;      // when the run started, UTC, as UtcTimestamp gives it
    std::string driverFolder;
};

// "2026-12-13T01:02:03Z".
std::string UtcTimestamp(std::chrono::system_clock::time_point time);

// "01 a0 ff": a packet's bytes as a person and a bug report read them.
std::string HexBytes(const std::vector<uint8_t>& bytes);

// "passed", "failed", "warning", "skipped".
const char* OutcomeName(Outcome outcome);

class JsonReport final : public Observer {
public:
    // Everything received so far, under the run's description.
    nlohmann::ordered_json Document(const RunDescription& run, bool passed) const;

    void Started(std::string_view, std::string_view) override {}
    void Progress(std::string_view, double, std::string_view) override {}
    void Finished(const CheckItem& item) override;
    void NotificationReceived(const NotificationSeen& notification) override;

private:
    mutable std::mutex mutex_;
    std::vector<CheckItem> items_;
    std::vector<NotificationSeen> notifications_;
};

}  // namespace trovalin::check
