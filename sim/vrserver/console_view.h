// What the simulator shows on standard output: lines that scroll (the driver's log, scenario
// actions, inputs) and, on a terminal, a live status block kept below them and redrawn in place
// with ANSI escapes. Without a terminal only the lines are written.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace sim {

class ConsoleView {
public:
    // `live`: keep a status block at the bottom (standard output is a terminal that takes ANSI
    // escapes). `columns`: its width; longer status lines are cut.
    ConsoleView(std::FILE* out, bool live, int columns);
    ~ConsoleView();
    ConsoleView(const ConsoleView&) = delete;
    ConsoleView& operator=(const ConsoleView&) = delete;

    bool Live() const { return live_; }

    // The terminal's width from now on; 0 (unknown) keeps the last one.
    void SetColumns(int columns);
    // A line to scroll above the block; written at the next Flush.
    void Line(std::string text);
    // The block's new content; drawn at the next Flush. Ignored when not live.
    void Status(std::vector<std::string> lines);
    // Writes what is pending in one go.
    void Flush();
    // Leaves the last block in place for good and shows the cursor again. Lines written after
    // this go below it.
    void Finish();

private:
    std::FILE* out_;
    bool live_;
    std::size_t columns_;
    bool finished_ = false;
    bool statusChanged_ = false;
    std::size_t drawnLines_ = 0;
    std::vector<std::string> pending_;
    std::vector<std::string> status_;
};

}  // namespace sim
