// What a person sees of the check program and what --json writes, from one scripted run of checks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "check/json_report.h"
#include "check/terminal_report.h"

namespace {

using namespace trovalin::check;
using testing::HasSubstr;
using testing::Not;

// Start, Step, CheckItem and NotificationSeen are the alternatives of Event; Play turns each into
// one Observer call, so a run can be written down as data and replayed into different reports.
struct Start {
    std::string id, title;
};
struct Step {
    std::string id;
    // A share of the whole, not a percentage: the script's 0.25 is expected on the terminal as 25%
    // and 1.0 as 100%.
    double fraction;
    std::string text;
};
using Event = std::variant<Start, Step, CheckItem, NotificationSeen>;

// The defaults leave remedy and lines empty but make data an empty JSON object. A
// default-constructed JSON value would be null, and the JSON test requires an object even for the
// check that gives no data.
CheckItem Item(std::string id, std::string title, Outcome outcome, std::string detail,
               std::string remedy = {}, std::vector<std::string> lines = {},
               nlohmann::ordered_json data = nlohmann::ordered_json::object()) {
    CheckItem item;
    item.id = std::move(id);
    item.title = std::move(title);
    item.outcome = outcome;
    item.detail = std::move(detail);
    item.remedy = std::move(remedy);
    item.lines = std::move(lines);
    item.data = std::move(data);
    return item;
}

// A run with one check of every outcome, a scan that reports progress, and notifications.
const std::vector<Event>& ScriptedRun() {
    // Built once and shared, so the terminal and JSON tests replay identical events and the live
    // output can be compared with the plain one. The "connect" check has no Start: a skipped check
    // reaches the observer only through Finished, and reports must cope with that.
    static const std::vector<Event> run = {
        Start{"driver_folder", "Driver folder"},
        Item("driver_folder", "Driver folder", Outcome::Passed, "complete", {}, {},
             {{"path", "/opt/trovalin_m9"}}),
        Start{"registered", "Registered with SteamVR"},
        Item("registered", "Registered with SteamVR", Outcome::Warning, "registered twice",
             "Unregister the old copy:\ntrovalin_check unregister /old/trovalin_m9",
             {"/opt/trovalin_m9", "/old/trovalin_m9"}),
        Start{"scan", "Scan for the pistol"},
        Step{"scan", 0.25, "1 device heard"},
        Step{"scan", 1.0, "2 devices heard"},
        Item("scan", "Scan for the pistol", Outcome::Failed, "no \"Pistol\" heard in 5 s",
             "Turn the pistol on and hold it near the computer.",
             {"AA:BB:CC:DD:EE:01  Headphones", "AA:BB:CC:DD:EE:02  (no name)"},
             {{"heard", {{{"address", "AA:BB:CC:DD:EE:01"}, {"name", "Headphones"}}}}}),
        Item("connect", "Connection", Outcome::Skipped, "no pistol to connect to"),
        NotificationSeen{1.5, {0x01}, "fire"},
        NotificationSeen{12.25, {0x7f, 0xa0}, ""},
    };
    return run;
}

// Replays the script in order. The last branch uses std::get, which throws for any alternative not
// handled above it, so a new event type needs its own branch here.
void Play(Observer& observer) {
    for (const Event& event : ScriptedRun()) {
        if (const auto* start = std::get_if<Start>(&event)) {
            observer.Started(start->id, start->title);
        } else if (const auto* step = std::get_if<Step>(&event)) {
            observer.Progress(step->id, step->fraction, step->text);
        } else if (const auto* item = std::get_if<CheckItem>(&event)) {
            observer.Finished(*item);
        } else {
            observer.NotificationReceived(std::get<NotificationSeen>(event));
        }
    }
}

// What a terminal shows after the output: carriage returns go to the start of the line, which the
// erase escape clears. Fails when a status line (one that is erased) is wider than `columns`.
std::string Screen(std::string_view output, size_t columns) {
    std::string screen, line;
    while (!output.empty()) {
        if (output.starts_with("\r\x1b[2K")) {
            // The width is checked only when text is erased, so finished lines, which end in a
            // newline, may be longer than the terminal. size() counts bytes, which equals columns
            // only for ASCII; the callers therefore pass output made with unicode off.
            EXPECT_LE(line.size(), columns) << line;
            line.clear();
            // The sequence is five bytes: carriage return, escape, '[', '2' and 'K'.
            output.remove_prefix(5);
            continue;
        }
        const char c = output.front();
        output.remove_prefix(1);
        // The whole erase sequence was consumed above, so a carriage return or escape that gets
        // here stands alone. It is reported and still added to the line, so the comparison with
        // the plain report fails too.
        EXPECT_NE(c, '\r') << "a carriage return without erasing the line";
        EXPECT_NE(c, '\x1b') << "an escape other than erasing the line";
        if (c == '\n') {
            screen += line + '\n';
            line.clear();
        } else {
            line += c;
        }
    }
    // Text after the last newline is not part of the returned screen, so this check is what
    // notices it.
    EXPECT_EQ(line, "") << "a status line left at the end";
    return screen;
}

// The text is copied while the report still exists, so nothing written by its destructor would be
// included.
std::string Report(TerminalStyle style, bool summary = true) {
    std::ostringstream out;
    TerminalReport report(out, style);
    Play(report);
    if (summary) {
        report.Summary();
    }
    return out.str();
}

TEST(TerminalReport, APlainReportHasOneLineACheckWithWhatToDoUnderFailuresAndWarnings) {
    // Details are indented by the width of "[warn] " or "[FAIL] ", 7 columns, and the second
    // remedy line by 3 more to clear "-> ". The remedy comes before the item's lines. A
    // notification with a meaning shows its bytes in brackets; one with an empty meaning is called
    // an unknown packet.
    EXPECT_EQ(Report({.live = false, .unicode = false}),
              "[ok] Driver folder: complete\n"
              "[warn] Registered with SteamVR: registered twice\n"
              "       -> Unregister the old copy:\n"
              "          trovalin_check unregister /old/trovalin_m9\n"
              "       /opt/trovalin_m9\n"
              "       /old/trovalin_m9\n"
              "[FAIL] Scan for the pistol: no \"Pistol\" heard in 5 s\n"
              "       -> Turn the pistol on and hold it near the computer.\n"
              "       AA:BB:CC:DD:EE:01  Headphones\n"
              "       AA:BB:CC:DD:EE:02  (no name)\n"
              "[skip] Connection: no pistol to connect to\n"
              "[    1.50 s] fire (01)\n"
              "[   12.25 s] unknown packet: 7f a0\n"
              "\n"
              "1 check failed: Scan for the pistol.\n");
    // The marks are now one column wide, so the indents shrink to 2 and 4; notifications and
    // summary stay the same.
    EXPECT_EQ(Report({.live = false, .unicode = true}),
              "✓ Driver folder: complete\n"
              "! Registered with SteamVR: registered twice\n"
              "  → Unregister the old copy:\n"
              "    trovalin_check unregister /old/trovalin_m9\n"
              "  /opt/trovalin_m9\n"
              "  /old/trovalin_m9\n"
              "✗ Scan for the pistol: no \"Pistol\" heard in 5 s\n"
              "  → Turn the pistol on and hold it near the computer.\n"
              "  AA:BB:CC:DD:EE:01  Headphones\n"
              "  AA:BB:CC:DD:EE:02  (no name)\n"
              "– Connection: no pistol to connect to\n"
              "[    1.50 s] fire (01)\n"
              "[   12.25 s] unknown packet: 7f a0\n"
              "\n"
              "1 check failed: Scan for the pistol.\n");
}

TEST(TerminalReport, OnATerminalTheRunningCheckIsAStatusLineThatFinishedLinesReplace) {
    // The bar has 20 cells, so 0.25 fills 5 of them, and the percentage is padded to three
    // characters, which gives two spaces before 25% and one before 100%.
    const std::string live = Report({.live = true, .unicode = false, .columns = 100});
    // The scan's status line: spinner, title, bar, share and what was heard.
    EXPECT_THAT(live, HasSubstr("\r\x1b[2K/ Scan for the pistol  [#####...............]  25%  "
                                "1 device heard"));
    EXPECT_THAT(live, HasSubstr("[####################] 100%  2 devices heard"));
    // What stays on the screen is the plain report: every status line was erased before the
    // next line came, and none was as wide as the terminal (it would wrap, and the carriage return
    // would then erase only its last part).
    const std::string plain = Report({.live = false, .unicode = false});
    EXPECT_EQ(Screen(live, 99), plain);
    // At 30 columns the spinner, title and bar alone would take 45, so the status line has to be
    // shortened to at most 29, while the finished lines must come out unshortened.
    EXPECT_EQ(Screen(Report({.live = true, .unicode = false, .columns = 30}), 29), plain);

    // A report that is not live writes no escapes at all, even while checks run.
    EXPECT_THAT(Report({.live = false, .unicode = true}), Not(HasSubstr("\x1b")));
}

TEST(TerminalReport, TheSummaryNamesEveryFailureOrSaysAllPassedWithTheWarnings) {
    struct Case {
        std::vector<Outcome> outcomes;
        std::string summary;
    };
    // An empty run counts as passed, and skipped checks are neither failures nor mentioned.
    // Warnings are counted only when nothing failed: the last case has one, yet its summary names
    // just checks 0 and 2.
    const Case cases[] = {
        {{}, "\nAll checks passed.\n"},
        {{Outcome::Passed, Outcome::Skipped}, "\nAll checks passed.\n"},
        {{Outcome::Passed, Outcome::Warning, Outcome::Warning},
         "\nAll checks passed (2 warnings).\n"},
        {{Outcome::Failed, Outcome::Warning, Outcome::Failed},
         "\n2 checks failed: check 0; check 2.\n"},
    };
    for (const Case& c : cases) {
        std::ostringstream out;
        TerminalReport report(out, {});
        for (size_t i = 0; i < c.outcomes.size(); ++i) {
            // Every item has the id "c", so the expected names can come only from the titles,
            // "check 0" onwards.
            report.Finished(Item("c", "check " + std::to_string(i), c.outcomes[i], "", "remedy"));
        }
        // Remembers where the item lines end, so that only what Summary adds is compared.
        const std::string before = out.str();
        report.Summary();
        EXPECT_EQ(out.str().substr(before.size()), c.summary);
    }
}

TEST(JsonReport, TheDocumentHoldsTheRunEveryCheckAndEveryNotification) {
    JsonReport report;
    Play(report);
    // The fields are filled by position and are all text, so a swapped pair would still compile;
    // the comparisons below tie each value to its key.
    const RunDescription run{"trovalin_check",       "0.1.0",           "linux", "bluez",
                             "2026-12-13T01:02:03Z", "/opt/trovalin_m9"};
    // Written and read back as a bug report carries it.
    const nlohmann::json document = nlohmann::json::parse(report.Document(run, false).dump());

    EXPECT_EQ(document["program"], "trovalin_check");
    EXPECT_EQ(document["version"], "0.1.0");
    EXPECT_EQ(document["platform"], "linux");
    EXPECT_EQ(document["backend"], "bluez");
    EXPECT_EQ(document["time"], "2026-12-13T01:02:03Z");
    EXPECT_EQ(document["driver_folder"], "/opt/trovalin_m9");
    EXPECT_EQ(document["passed"], false);

    const nlohmann::json& checks = document["checks"];
    // Stops the test on a wrong count, because indexing a constant JSON array past its end is
    // undefined behaviour and the checks below read up to index 3.
    ASSERT_EQ(checks.size(), 4u);
    std::vector<std::string> ids, outcomes;
    for (const auto& check : checks) {
        ids.push_back(check["id"]);
        outcomes.push_back(check["outcome"]);
    }
    // One entry for each finished check, in finishing order: the scan's two progress steps add
    // none, and "connect" is there although it was never started.
    EXPECT_EQ(ids, (std::vector<std::string>{"driver_folder", "registered", "scan", "connect"}));
    EXPECT_EQ(outcomes, (std::vector<std::string>{"passed", "warning", "failed", "skipped"}));
    EXPECT_EQ(checks[2]["title"], "Scan for the pistol");
    EXPECT_EQ(checks[2]["detail"], "no \"Pistol\" heard in 5 s");
    EXPECT_EQ(checks[2]["remedy"], "Turn the pistol on and hold it near the computer.");
    EXPECT_EQ(checks[2]["lines"][1], "AA:BB:CC:DD:EE:02  (no name)");
    EXPECT_EQ(checks[2]["data"]["heard"][0]["name"], "Headphones");
    EXPECT_EQ(checks[0]["data"]["path"], "/opt/trovalin_m9");
    // Empty data and an empty remedy are still written, as {} and "", so a reader finds the same
    // keys in every check.
    EXPECT_TRUE(checks[3]["data"].is_object());
    EXPECT_EQ(checks[3]["remedy"], "");

    // Bytes are two-digit lower-case hex separated by spaces. The empty meaning stays empty here,
    // unlike the terminal's "unknown packet". 1.5 and 12.25 are exact in binary, so comparing them
    // for equality after the round trip is sound.
    EXPECT_EQ(document["notifications"],
              nlohmann::json::parse(R"([{"seconds": 1.5, "bytes": "01", "meaning": "fire"},
                                        {"seconds": 12.25, "bytes": "7f a0", "meaning": ""}])"));
}

TEST(JsonReport, TimesAreWrittenInUtc) {
    using namespace std::chrono;
    const sys_days day = year{2024} / February / 29;
    // Fractions of a second are cut off, not rounded: 58.999 s is written as 58. The date is a
    // leap day.
    EXPECT_EQ(UtcTimestamp(day + 23h + 59min + 58s + 999ms), "2024-02-29T23:59:58Z");
    // A bare date means midnight, and its zero hours, minutes and seconds are still written out.
    EXPECT_EQ(UtcTimestamp(sys_days{year{1999} / December / 31}), "1999-12-31T00:00:00Z");
}

}  // namespace
