#include "sim/vrserver/console_view.h"

namespace sim {

namespace {

// Move to the start of the line, up `count` lines; erase from there to the end of the screen.
std::string EraseBlock(std::size_t count) {
    std::string text = "\r";
    if (count > 0) {
        text += "\x1b[" + std::to_string(count) + "A";
    }
    text += "\x1b[J";
    return text;
}

}  // namespace

ConsoleView::ConsoleView(std::FILE* out, bool live, int columns)
    : out_(out), live_(live), columns_(columns > 20 ? static_cast<std::size_t>(columns) : 100) {
    if (live_) {
        std::fputs("\x1b[?25l", out_);  // no cursor flickering through the block
        std::fflush(out_);
    }
}

ConsoleView::~ConsoleView() {
    Finish();
}

void ConsoleView::SetColumns(int columns) {
    if (columns > 20) {
        columns_ = static_cast<std::size_t>(columns);
    }
}

void ConsoleView::Line(std::string text) {
    pending_.push_back(std::move(text));
}

void ConsoleView::Status(std::vector<std::string> lines) {
    if (!live_ || finished_) {
        return;
    }
    // Cut to the width: a wrapped line would throw the count of lines to erase off.
    for (std::string& line : lines) {
        if (line.size() >= columns_) {
            line.resize(columns_ - 1);
        }
    }
    if (lines != status_) {
        status_ = std::move(lines);
        statusChanged_ = true;
    }
}

void ConsoleView::Flush() {
    if (pending_.empty() && !statusChanged_) {
        return;
    }
    std::string text;
    const bool block = live_ && !finished_;
    if (block) {
        text += EraseBlock(drawnLines_);
    }
    for (const std::string& line : pending_) {
        text += line;
        text += '\n';
    }
    pending_.clear();
    if (block) {
        for (const std::string& line : status_) {
            text += line;
            text += '\n';
        }
        drawnLines_ = status_.size();
        statusChanged_ = false;
    }
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
}

void ConsoleView::Finish() {
    if (finished_) {
        return;
    }
    Flush();
    finished_ = true;
    if (live_) {
        std::fputs("\x1b[?25h", out_);
        std::fflush(out_);
    }
}

}  // namespace sim
