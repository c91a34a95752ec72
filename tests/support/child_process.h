// Test programs as child processes of a test: started with their standard input and output on
// pipes (standard error stays the test's), read line by line with time-outs, and never left
// behind. Plus what /proc tells about other processes.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

class ChildProcess {
public:
    // Null when the program cannot be started.
    static std::unique_ptr<ChildProcess> Start(const std::string& path,
                                               const std::vector<std::string>& arguments = {});
    // Kills and reaps a child that still runs.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int Id() const { return id_; }

    // The next line of standard output, without its newline. False on time-out or end of output.
    bool ReadLine(std::string& line, std::chrono::milliseconds timeout);
    // Lines until `count` are read or the time-out passes.
    std::vector<std::string> ReadLines(std::size_t count, std::chrono::milliseconds timeout);
    bool WriteLine(const std::string& line);
    void CloseInput();

    // The exit code, or minus the signal number when a signal ended it; none on time-out. The
    // child is reaped once it has ended.
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    void Kill();

private:
    ChildProcess() = default;

    int id_ = 0;
    int pidfd_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string pending_;
    std::optional<int> status_;
};

// Processes whose parent is `parent` and whose name is `name`, ended ones not yet reaped
// included.
std::vector<int> ChildrenNamed(int parent, const std::string& name);
// Whether a process of that id exists, an ended one not yet reaped included.
bool ProcessExists(int id);
// The state letter of /proc/<id>/stat ('Z' for an ended process not yet reaped), 0 when gone.
char ProcessState(int id);
// The process's arguments, the program's own name first. A process that has only just started
// its program shows them a moment later; this waits up to 5 s for them.
std::vector<std::string> CommandLineOf(int id);
// Each open descriptor of the process and what it refers to.
std::map<int, std::string> DescriptorsOf(int id);
// Kills and reaps the calling process's own children of that name.
void KillOwnChildrenNamed(const std::string& name);

}  // namespace test_support
