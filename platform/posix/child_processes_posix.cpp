// A host's children on Linux: found in the process list by parent and exact name (Linux file
// names are case-sensitive), observed with waitid(WNOWAIT), which reads an ended child's status
// and leaves it for its owner to collect.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/child_processes.h"
#include "platform/process.h"

namespace platform {

bool FindChildProcess(const char* name, uint32_t& id) {
    const uint32_t self = static_cast<uint32_t>(getpid());
    bool found = false;
    ForEachProcess([&](const ProcessEntry& entry) {
        if (entry.parentId != self || std::strcmp(entry.name, name) != 0) {
            return true;
        }
        id = entry.id;
        found = true;
        return false;
    });
    return found;
}

ChildStatus PeekChildProcess(uint32_t id) {
    ChildStatus status;
    if (id == 0) {
        return status;
    }
    siginfo_t info;
    std::memset(&info, 0, sizeof(info));
    int result;
    do {
        result = waitid(P_PID, static_cast<id_t>(id), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
        return status;  // not our child, or already collected
    }
    if (info.si_pid == 0) {
        status.state = ChildState::Running;
        return status;
    }
    status.state = ChildState::Exited;
    if (info.si_code == CLD_EXITED) {
        status.exitCode = info.si_status;
    } else {
        status.signal = info.si_status;
    }
    return status;
}

bool KillChildProcess(uint32_t id) {
    // An uncollected child keeps its id, so the signal cannot reach anyone else.
    if (PeekChildProcess(id).state != ChildState::Running) {
        return false;
    }
    return kill(static_cast<pid_t>(id), SIGKILL) == 0;
}

}  // namespace platform
