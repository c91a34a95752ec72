/*
 * Shows the checks on a terminal: lasting lines for results, notes and notifications, and below
 * them, on a live terminal, one status line for the running check. Whatever writes a lasting line
 * first clears the status line, and draws it again if a check is still running. Started sets the
 * title that makes the status line appear, and Finished empties it. The public methods each take
 * the mutex, so that calls from several threads do not mix their output; ClearStatus and
 * DrawStatus take none and rely on the caller holding it.
 */
#include "check/terminal_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "check/json_report.h"

namespace trovalin::check {

namespace {

constexpr const char* kSpinnerUnicode[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr const char* kSpinnerAscii[] = {"|", "/", "-", "\\"};
constexpr int kBarWidth = 20;

const char* Mark(Outcome outcome, bool unicode) {
    switch (outcome) {
        case Outcome::Passed:
            return unicode ? "✓" : "[ok]";
        case Outcome::Failed:
            return unicode ? "✗" : "[FAIL]";
        case Outcome::Warning:
            return unicode ? "!" : "[warn]";
        case Outcome::Skipped:
            return unicode ? "–" : "[skip]";
    }
    return "?";
}

// Columns a UTF-8 string takes: one per character (the marks, the spinner and the bar are all
// one column wide).
size_t Columns(std::string_view text) {
    // Counts the bytes that do not continue a character, those whose top two bits are not 10: "✓"
    // is three bytes but one column.
    return static_cast<size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xc0) != 0x80; }));
}

// The longest start of the text that fits the columns, cut at a character's boundary.
std::string_view FitColumns(std::string_view text, size_t columns) {
    size_t used = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Only a byte that begins a character is counted, and the cut falls before the first one
        // too many: with 3 columns, "abcd" is cut at index 3 and gives "abc".
        if ((text[i] & 0xc0) != 0x80 && used++ == columns) {
            return text.substr(0, i);
        }
    }
    return text;
}

// Writes each line of the text on its own line, after the indent (a remedy may span lines).
void WriteIndented(std::ostream& out, std::string_view indent, std::string_view first,
                   std::string_view text) {
    std::string_view prefix = first;
    while (true) {
        const size_t end = text.find('\n');
        out << indent << prefix << text.substr(0, end) << '\n';
        if (end == std::string_view::npos) {
            return;
        }
        text.remove_prefix(end + 1);
        // Later lines get spaces as wide as the first prefix, so they line up with the text after
        // the arrow.
        prefix = std::string_view("             ").substr(0, Columns(first));
    }
}

}  // namespace

TerminalReport::TerminalReport(std::ostream& out, TerminalStyle style) : out_(out), style_(style) {}

void TerminalReport::Note(std::string_view text) {
    std::lock_guard lock(mutex_);
    ClearStatus();
    out_ << text << '\n';
    DrawStatus();
}

void TerminalReport::Tick() {
    std::lock_guard lock(mutex_);
    // Without a running check there is nothing to animate, so a timer may go on calling this
    // between checks.
    if (!style_.live || runningTitle_.empty()) {
        return;
    }
    ++spinnerFrame_;
    DrawStatus();
}

void TerminalReport::Summary() {
    std::lock_guard lock(mutex_);
    ClearStatus();
    out_ << '\n';
    // Warnings are counted here only when nothing failed; otherwise the line is given to the
    // titles of the failed checks.
    if (failedTitles_.empty()) {
        out_ << "All checks passed";
        if (warnings_ > 0) {
            out_ << " (" << warnings_ << (warnings_ == 1 ? " warning" : " warnings") << ")";
        }
        out_ << ".\n";
    } else {
        out_ << failedTitles_.size() << (failedTitles_.size() == 1 ? " check" : " checks")
             << " failed: ";
        for (size_t i = 0; i < failedTitles_.size(); ++i) {
            out_ << (i == 0 ? "" : "; ") << failedTitles_[i];
        }
        out_ << ".\n";
    }
    out_.flush();
}

void TerminalReport::Started(std::string_view, std::string_view title) {
    std::lock_guard lock(mutex_);
    runningTitle_ = title;
    // Below zero means that no progress has been reported, and DrawStatus then leaves out the bar.
    fraction_ = -1;
    progressText_.clear();
    DrawStatus();
}

void TerminalReport::Progress(std::string_view, double fraction, std::string_view text) {
    std::lock_guard lock(mutex_);
    fraction_ = std::clamp(fraction, 0.0, 1.0);
    progressText_ = text;
    ++spinnerFrame_;
    DrawStatus();
}

void TerminalReport::Finished(const CheckItem& item) {
    std::lock_guard lock(mutex_);
    ClearStatus();
    // Emptied so that Tick, Note and NotificationReceived do not draw the status line again for a
    // check that is over.
    runningTitle_.clear();
    const char* mark = Mark(item.outcome, style_.unicode);
    out_ << mark << ' ' << item.title;
    if (!item.detail.empty()) {
        out_ << ": " << item.detail;
    }
    out_ << '\n';
    // Everything under the check lines up with its title.
    const std::string indent(Columns(mark) + 1, ' ');
    // A remedy is left out when the check passed, whereas the item's lines are written for every
    // outcome.
    if (!item.remedy.empty() && item.outcome != Outcome::Passed) {
        WriteIndented(out_, indent, style_.unicode ? "→ " : "-> ", item.remedy);
    }
    for (const std::string& line : item.lines) {
        WriteIndented(out_, indent, "", line);
    }
    if (item.outcome == Outcome::Failed) {
        failedTitles_.push_back(item.title);
    } else if (item.outcome == Outcome::Warning) {
        ++warnings_;
    }
    out_.flush();
}

void TerminalReport::NotificationReceived(const NotificationSeen& notification) {
    std::lock_guard lock(mutex_);
    ClearStatus();
    char time[32];
    std::snprintf(time, sizeof(time), "[%8.2f s] ", notification.seconds);
    out_ << time;
    // A packet without a known meaning is still shown by its bytes, so nothing received is lost.
    if (notification.meaning.empty()) {
        out_ << "unknown packet: " << HexBytes(notification.bytes);
    } else {
        out_ << notification.meaning << " (" << HexBytes(notification.bytes) << ")";
    }
    out_ << '\n';
    DrawStatus();
    out_.flush();
}

void TerminalReport::ClearStatus() {
    // The escape sequence is sent only if a status line was drawn, which keeps it out of output
    // that is not live.
    if (statusShown_) {
        out_ << "\r\x1b[2K";
        statusShown_ = false;
    }
}

void TerminalReport::DrawStatus() {
    if (!style_.live || runningTitle_.empty()) {
        return;
    }
    std::string line;
    if (style_.unicode) {
        line = kSpinnerUnicode[spinnerFrame_ % std::size(kSpinnerUnicode)];
    } else {
        line = kSpinnerAscii[spinnerFrame_ % std::size(kSpinnerAscii)];
    }
    line += ' ';
    line += runningTitle_;
    if (fraction_ >= 0) {
        // Rounded to the nearest cell: a fraction of 0.33 gives 6.6 and so 7 of the 20.
        const int filled = static_cast<int>(std::lround(fraction_ * kBarWidth));
        line += "  ";
        line += style_.unicode ? "" : "[";
        for (int i = 0; i < kBarWidth; ++i) {
            line += i < filled ? (style_.unicode ? "█" : "#") : (style_.unicode ? "░" : ".");
        }
        line += style_.unicode ? "" : "]";
        char percent[8];
        std::snprintf(percent, sizeof(percent), " %3d%%", static_cast<int>(fraction_ * 100));
        line += percent;
    }
    if (!progressText_.empty()) {
        line += "  ";
        line += progressText_;
    }
    // One column short of the width: a line that fills it would wrap, and the carriage return
    // would then rewrite only the last part of it.
    const size_t columns = style_.columns > 1 ? static_cast<size_t>(style_.columns) - 1 : 79;
    // Goes back to the line's start and erases it before writing, as the new text may be shorter
    // than the old. No line feed follows, so the flush is what makes it appear.
    out_ << "\r\x1b[2K" << FitColumns(line, columns);
    out_.flush();
    statusShown_ = true;
}

}  // namespace trovalin::check
