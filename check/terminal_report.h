// What a person sees of the check: one line per check with its mark, what to do under each failure
// or warning, the notifications as they come, and a summary. On an interactive terminal a status
// line shows the check that is running, with a spinner and, for the scan, a progress bar and what
// has been heard so far; anywhere else (a file, a pipe) only finished lines are written.
#pragma once

#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "check/check_item.h"

namespace trovalin::check {

struct TerminalStyle {
    // Keep a status line at the bottom, rewritten in place with ANSI escapes: only on an
    // interactive terminal that interprets them.
    bool live = false;
    // Marks and spinner in UTF-8 (✓ ✗ ! –); otherwise ASCII ([ok] [FAIL] [warn] [skip]), which
    // every terminal, file and bug tracker shows as written.
    bool unicode = false;
    // The terminal's width, for the status line; 0 when unknown.
    int columns = 0;
};

class TerminalReport final : public Observer {
public:
    TerminalReport(std::ostream& out, TerminalStyle style);

    // A line of its own (the heading, a note on why the run ended early).
    void Note(std::string_view text);
    // Moves the spinner on while a check runs; the program calls it a few times a second.
    void Tick();
    // "All checks passed", or how many failed and which.
    void Summary();

    void Started(std::string_view id, std::string_view title) override;
    void Progress(std::string_view id, double fraction, std::string_view text) override;
    void Finished(const CheckItem& item) override;
    void NotificationReceived(const NotificationSeen& notification) override;

private:
    void ClearStatus();
    void DrawStatus();

    std::mutex mutex_;
    std::ostream& out_;
    const TerminalStyle style_;
    // The check running now, for the status line.
    std::string runningTitle_;
    double fraction_ = -1;  // negative: no progress reported
    std::string progressText_;
    unsigned spinnerFrame_ = 0;
    bool statusShown_ = false;
    std::vector<std::string> failedTitles_;
    int warnings_ = 0;
};

}  // namespace trovalin::check
