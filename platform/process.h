// Processes, as the driver and the relay need them: the driver finds its own library's path and
// starts and terminates the relay beside it; the relay finds the SteamVR server by name and tests
// whether it has ended. One implementation per platform.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The separator the launcher puts between the driver's directory and the relay's file name: a
// backslash on Windows, a slash on Linux.
extern const char kPathSeparator;
// The characters that end a directory name in a module path: both slashes on Windows, only the
// slash on Linux, where a backslash is an ordinary file name character.
extern const char kPathSeparators[];

// A started child process, laid out like Windows' PROCESS_INFORMATION. On Linux `process` is a
// pidfd of the child, `thread` stays 0 and `threadId` is the process id.
struct ProcessInformation {
    std::intptr_t process = 0;
    std::intptr_t thread = 0;
    uint32_t processId = 0;
    uint32_t threadId = 0;
};

enum class ModulePathStatus {
    Found,
    NotFound,   // no loaded module contains the address
    Truncated,  // the path did not fit the platform's path buffer
};

class ProcessApi {
public:
    // The full path of the loaded module (library or program) that contains `address`, in UTF-8.
    virtual ModulePathStatus ModulePath(const void* address, std::string& path) = 0;
    // Starts the program at `path` (UTF-8) with no arguments beyond its own name, without a window,
    // without inherited handles or descriptors (standard streams on the null device on Linux).
    virtual bool Start(const char* path, ProcessInformation& info) = 0;
    // Ends the started process at once. False when there is no live child to end (never started,
    // or already exited); on Linux the child is reaped either way, so no zombie is left.
    virtual bool Terminate(const ProcessInformation& info) = 0;
    // Closes the process and thread handles; closing null handles does nothing.
    virtual void Close(ProcessInformation& info) = 0;

protected:
    ~ProcessApi() = default;
};

// The operating system's implementation.
ProcessApi& SystemProcesses();

// A process that is not our child, opened so that its end can be tested without waiting.
struct WaitableProcess {
    std::intptr_t value = 0;
    bool valid = false;
};

// One entry of the system's process list.
struct ProcessEntry {
    uint32_t id = 0;
    uint32_t parentId = 0;
    // As the list shows it: the comm of /proc on Linux ("vrserver"), the executable's file name on
    // Windows ("vrserver.exe").
    const char* name = "";
};

// Calls `visit` with each process in the list, until it returns false. On Linux the list holds
// ended processes that their parent has not reaped yet. The entry, its name included, is valid
// during the call only. False when the list cannot be read. One implementation per platform.
bool VisitProcesses(bool (*visit)(const ProcessEntry& entry, void* context), void* context);

// VisitProcesses with any callable taking a ProcessEntry and returning whether to go on.
template <typename Visit>
bool ForEachProcess(Visit visit) {
    return VisitProcesses(
        [](const ProcessEntry& entry, void* context) -> bool {
            return (*static_cast<Visit*>(context))(entry);
        },
        &visit);
}

// The id of the first running process whose name equals `name`, ignoring the case of ASCII
// letters. False when there is none or the process list cannot be read.
bool FindProcessId(const char* name, uint32_t& id);
// Invalid when the process cannot be opened (it ended meanwhile, or access is denied).
WaitableProcess OpenProcessForWaiting(uint32_t id);
// A zero-time-out test: true only when the process is known to have ended. Errors count as
// still running.
bool HasExited(const WaitableProcess& process);
void CloseProcess(WaitableProcess& process);

// Suspends the calling thread for at least that long.
void Sleep(uint32_t milliseconds);

}  // namespace platform
