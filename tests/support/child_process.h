// Test programs as child processes of a test: started with their standard input and output on
// pipes (standard error stays the test's), read line by line with time-outs, and never left
// behind. Plus what the system tells about other processes. One implementation per platform.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"

namespace test_support {

// How a program's file name ends: "" on Linux, ".exe" on Windows.
extern const char kProgramSuffix[];

struct StartOptions {
    // The child leads a process group of its own, as a job a terminal starts does, so that a
    // signal can go to the group without reaching the test.
    bool ownProcessGroup = false;
    // Standard error goes to the same pipe as standard output.
    bool mergeErrors = false;
};

class ChildProcess {
public:
    // Null when the program cannot be started.
    static std::unique_ptr<ChildProcess> Start(const std::string& path,
                                               const std::vector<std::string>& arguments = {},
                                               const StartOptions& options = {});
    // Kills (and on Linux reaps) a child that still runs.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int Id() const { return id_; }

    // The next line of standard output, without its line end (LF, or CR LF as Windows programs
    // write it). False on time-out or end of output.
    bool ReadLine(std::string& line, std::chrono::milliseconds timeout);
    // Lines until `count` are read or the time-out passes.
    std::vector<std::string> ReadLines(std::size_t count, std::chrono::milliseconds timeout);
    bool WriteLine(const std::string& line);
    void CloseInput();

    // The exit code, or on Linux minus the signal number when a signal ended it; none on
    // time-out. On Linux the child is reaped once it has ended.
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    void Kill();

private:
    ChildProcess() = default;
    // Appends what the child wrote to `pending_`, waiting for it until the deadline. False on
    // time-out or end of output.
    bool ReadMore(std::chrono::steady_clock::time_point deadline);

    int id_ = 0;
    std::intptr_t process_ = -1;  // Linux: a pidfd; Windows: the process handle
    std::intptr_t input_ = -1;    // our ends of the pipes: descriptors or handles
    std::intptr_t output_ = -1;
    std::string pending_;
    std::optional<int> status_;
};

// Starts `program` as a process that the process list shows under `name`. Linux: the program
// renames itself when given a leading "--name NAME" (the fake vrserver does); Windows, where a
// process is named after its file: a copy of the program under that file name.
std::unique_ptr<ChildProcess> StartNamed(const std::string& program, const std::string& name,
                                         const std::vector<std::string>& arguments);

// Processes whose parent is `parent` and whose name is `name` (on Linux ended ones not yet reaped
// included).
std::vector<int> ChildrenNamed(int parent, const std::string& name);
// Whether a process of that id exists: on Linux an ended one not yet reaped included, on Windows
// only a running one.
bool ProcessExists(int id);
// How many threads the process has; 0 when it is gone.
int ThreadsOf(int id);
// Ends another process at once, as a crash would (Linux: SIGKILL; Windows: TerminateProcess). It is
// not waited for, and on Linux only its parent can reap it.
void KillProcess(int id);
// Kills (and on Linux reaps) the calling process's own children of that name.
void KillOwnChildrenNamed(const std::string& name);
// The process's arguments, the program's own name first. A process that has only just started
// its program shows them a moment later; this waits up to 5 s for them. (Windows: its command
// line, split as the C runtime splits it.)
std::vector<std::string> CommandLineOf(int id);
// The path as the platform's own calls report it: unchanged on Linux; on Windows the full path
// with a drive and backslashes, as module paths come.
std::string NativePath(const std::string& path);

// Another process, watched from now until after it has ended.
class ProcessWatch {
public:
    explicit ProcessWatch(int id);
    ~ProcessWatch();
    ProcessWatch(const ProcessWatch&) = delete;
    ProcessWatch& operator=(const ProcessWatch&) = delete;

    // True once the process has ended.
    bool WaitForEnd(std::chrono::milliseconds timeout);
    // Its exit code once it has ended, on Windows. Linux tells a process's exit status only to
    // its parent, so there the answer is always none.
    std::optional<int> ExitCode() const;

private:
    std::intptr_t native_ = -1;
};

// Whether ProcessWatch::ExitCode can tell the exit code of a process that is not our child.
extern const bool kExitCodesOfOthersKnown;

// ---- Linux only: what /proc tells ---------------------------------------------------------------

// The state letter of /proc/<id>/stat ('Z' for an ended process not yet reaped), 0 when gone.
char ProcessState(int id);
// Each open descriptor of the process and what it refers to.
std::map<int, std::string> DescriptorsOf(int id);

}  // namespace test_support
