// What Linux's /proc/<id>/stat tells of a process. Linux only: the process list, and the tests and
// benches that look at a process from outside, read it through here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

struct ProcessStat {
    // The comm, as the kernel keeps it (at most 15 bytes of the program's name).
    std::string name;
    // 'R', 'S', 'D', 'Z' (ended, not yet reaped)...
    char state = 0;
    uint32_t parentId = 0;
    // CPU time spent in user and in kernel mode, in clock ticks (sysconf(_SC_CLK_TCK) a second).
    uint64_t userTicks = 0;
    uint64_t systemTicks = 0;
};

// "<id> (<name>) <state> <parent> ...", where the name may hold blanks and parentheses itself.
// None when the process is gone or the file cannot be read.
std::optional<ProcessStat> ReadProcessStat(uint32_t id);

}  // namespace platform
