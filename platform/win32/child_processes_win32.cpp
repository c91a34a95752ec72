// A host's children on Windows: found in the process list by parent id and executable name (in
// any case, as Windows file names are), observed through a handle of their own. A process id is
// not given to another process while any handle to the first one is open, and whoever started the
// child (the driver, for its relay) holds one until it has ended it.
#include <windows.h>

#include "platform/ascii_case.h"
#include "platform/child_processes.h"
#include "platform/process.h"

namespace platform {

bool FindChildProcess(const char* name, uint32_t& id) {
    const DWORD self = GetCurrentProcessId();
    bool found = false;
    ForEachProcess([&](const ProcessEntry& entry) {
        if (entry.parentId != self || !EqualIgnoringAsciiCase(entry.name, name)) {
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
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
    if (process == nullptr) {
        return status;
    }
    DWORD code = 0;
    if (GetExitCodeProcess(process, &code)) {
        if (code == STILL_ACTIVE && WaitForSingleObject(process, 0) != WAIT_OBJECT_0) {
            status.state = ChildState::Running;
        } else {
            status.state = ChildState::Exited;
            status.exitCode = static_cast<int>(code);
        }
    }
    CloseHandle(process);
    return status;
}

bool KillChildProcess(uint32_t id) {
    if (id == 0) {
        return false;
    }
    // One handle for the look and the kill: between two opens the child could end and its id go
    // to another process (Wine hands ids out again at once).
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id);
    if (process == nullptr) {
        return false;
    }
    const bool killed =
        WaitForSingleObject(process, 0) == WAIT_TIMEOUT && TerminateProcess(process, 1) != 0;
    CloseHandle(process);
    return killed;
}

}  // namespace platform
