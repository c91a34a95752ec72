/*
 * Gathers a run's findings and copies them into one JSON document on request. Finished and
 * NotificationReceived append in order of arrival, and Document reads both lists under the same
 * mutex, so it may be called while findings still come in. The free functions turn times, packets
 * and outcomes into the text the document holds.
 */
#include "check/json_report.h"

#include <cstdio>

namespace trovalin::check {

std::string UtcTimestamp(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // Rounding down, to the second and then to the day, leaves a remainder from 0 up to 24 hours,
    // also for times before 1970. For 90061 s after the epoch the day is 1970-01-02 and the
    // remainder 3661 s, which gives 1970-01-02T01:01:01Z.
    const auto seconds = floor<std::chrono::seconds>(time);
    const auto day = floor<days>(seconds);
    const year_month_day date{day};
    const hh_mm_ss clock{seconds - day};
    char text[32];
    std::snprintf(text, sizeof(text), "%04d-%02u-%02uT%02d:%02d:%02dZ", int(date.year()),
                  unsigned(date.month()), unsigned(date.day()), int(clock.hours().count()),
                  int(clock.minutes().count()), int(clock.seconds().count()));
    return text;
}

std::string HexBytes(const std::vector<uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : bytes) {
        if (!text.empty()) {
            text += ' ';
        }
        // High half first: 0x3c gives the digits at 3 and 12, "3c".
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0f];
    }
    return text;
}

const char* OutcomeName(Outcome outcome) {
    switch (outcome) {
        case Outcome::Passed:
            return "passed";
        case Outcome::Failed:
            return "failed";
        case Outcome::Warning:
            return "warning";
        case Outcome::Skipped:
            return "skipped";
    }
    // Reached only by a value that is none of the enumerators.
    return "skipped";
}

void JsonReport::Finished(const CheckItem& item) {
    std::lock_guard lock(mutex_);
    items_.push_back(item);
}

void JsonReport::NotificationReceived(const NotificationSeen& notification) {
    std::lock_guard lock(mutex_);
    notifications_.push_back(notification);
}

nlohmann::ordered_json JsonReport::Document(const RunDescription& run, bool passed) const {
    std::lock_guard lock(mutex_);
    // The keys keep the order written here, and both lists start as arrays, so a run without
    // findings shows [] for them. passed is taken from the caller, not worked out from the
    // outcomes: a run that was stopped early can be marked failed though every check in it passed.
    nlohmann::ordered_json document = {
        {"program", run.program},
        {"version", run.version},
        {"platform", run.platform},
        {"backend", run.backend},
        {"time", run.time},
        {"driver_folder", run.driverFolder},
        {"passed", passed},
        {"checks", nlohmann::ordered_json::array()},
        {"notifications", nlohmann::ordered_json::array()},
    };
    for (const CheckItem& item : items_) {
        document["checks"].push_back({
            {"id", item.id},
            {"title", item.title},
            {"outcome", OutcomeName(item.outcome)},
            {"detail", item.detail},
            {"remedy", item.remedy},
            {"lines", item.lines},
            {"data", item.data},
        });
    }
    for (const NotificationSeen& notification : notifications_) {
        document["notifications"].push_back({
            {"seconds", notification.seconds},
            {"bytes", HexBytes(notification.bytes)},
            {"meaning", notification.meaning},
        });
    }
    return document;
}

}  // namespace trovalin::check
