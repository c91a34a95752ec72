// A host's children on Windows: found in a Toolhelp snapshot by parent id and executable name,
// observed through a handle of their own. A process id is not given to another process while
// any handle to the first one is open, and whoever started the child (the driver, for its relay)
// holds one until it has ended it.
#include <windows.h>
// after windows.h
#include <tlhelp32.h>

#include "ascii_case.h"
#include "child_processes.h"

namespace platform {

bool FindChildProcess(const char* name, uint32_t& id) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return false;
    }
    const DWORD self = GetCurrentProcessId();
    PROCESSENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    bool found = false;
    for (BOOL more = Process32First(snapshot, &entry); more && !found;
         more = Process32Next(snapshot, &entry)) {
        if (entry.th32ParentProcessID == self && EqualIgnoringAsciiCase(entry.szExeFile, name)) {
            id = entry.th32ProcessID;
            found = true;
        }
    }
    CloseHandle(snapshot);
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
    if (PeekChildProcess(id).state != ChildState::Running) {
        return false;
    }
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, id);
    if (process == nullptr) {
        return false;
    }
    const bool killed = TerminateProcess(process, 1) != 0;
    CloseHandle(process);
    return killed;
}

}  // namespace platform
