// One finding of the check program, and the observer that receives the findings as they come,
// so that the program can show progress on a terminal or collect everything for --json.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace trovalin::check {

enum class Outcome { Passed, Failed, Warning, Skipped };

struct CheckItem {
    // A stable key for --json and the tests ("driver_folder", "adapter_powered", "scan"...).
    std::string id;
    // What was checked, in plain words.
    std::string title;
    Outcome outcome = Outcome::Skipped;
    // What was found.
    std::string detail;
    // What to do about it; set whenever the outcome is Failed or Warning.
    std::string remedy;
    // Further lines for a person (every name heard in the scan, every copy registered...).
    std::vector<std::string> lines;
    // The same facts for --json.
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
};

// A notification seen while watching the accessory's buttons.
struct NotificationSeen {
    // Seconds since the subscription succeeded.
    double seconds = 0;
    std::vector<uint8_t> bytes;
    // "fire", "eject magazine", "load magazine", or empty for a packet that is none of them.
    std::string meaning;
};

class Observer {
public:
    virtual void Started(std::string_view id, std::string_view title) = 0;
    // Progress within a check that takes time (the scan): a fraction from 0 to 1 and what is
    // happening now.
    virtual void Progress(std::string_view id, double fraction, std::string_view text) = 0;
    virtual void Finished(const CheckItem& item) = 0;
    virtual void NotificationReceived(const NotificationSeen& notification) = 0;

protected:
    ~Observer() = default;
};

}  // namespace trovalin::check
