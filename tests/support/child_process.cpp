// The platform-neutral part of the child processes: lines out of what the child writes, and
// children found in the platform's process list.
#include "tests/support/child_process.h"

#include <algorithm>

#include "platform/process.h"

namespace test_support {

bool ChildProcess::ReadLine(std::string& line, std::chrono::milliseconds timeout) {
    // One deadline for the whole call: a line that arrives in pieces does not get the full
    // time-out again for each piece.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            // With "ok\r\n" pending, end is 3 and length 2: the line is "ok", and all four
            // characters leave the buffer.
            const std::size_t length = end > 0 && pending_[end - 1] == '\r' ? end - 1 : end;
            line = pending_.substr(0, length);
            pending_.erase(0, end + 1);
            return true;
        }
        // Text without a line end stays in pending_ and is not returned, even at the end of
        // output.
        if (!ReadMore(deadline)) {
            return false;
        }
    }
}

std::vector<std::string> ChildProcess::ReadLines(std::size_t count,
                                                 std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::string> lines;
    std::string line;
    while (lines.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Once the time is up this passes 0, not a negative time, so lines already buffered are
        // still returned.
        if (!ReadLine(line, std::max(left, std::chrono::milliseconds(0)))) {
            break;
        }
        lines.push_back(line);
    }
    return lines;
}

std::vector<int> ChildrenNamed(int parent, const std::string& name) {
    std::vector<int> children;
    platform::ForEachProcess([&](const platform::ProcessEntry& entry) {
        if (static_cast<int>(entry.parentId) == parent && name == entry.name) {
            children.push_back(static_cast<int>(entry.id));
        }
        // Returned after a match too, as a parent can have several children of one name.
        return true;
    });
    return children;
}

}  // namespace test_support
