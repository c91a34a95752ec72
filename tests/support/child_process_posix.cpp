/*
 * Runs child processes over pipes and looks at other processes through /proc and signals. Start
 * spawns the program and opens a pidfd for it; reading output and waiting for the end then share
 * one helper, which polls a descriptor until a deadline. Wait reaps the child and keeps its
 * status, and Kill and the destructor rely on that status to know whether the id still belongs to
 * the child. Processes that are not the test's children can be watched to their end, but not
 * reaped.
 */
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/posix/proc_stat.h"
#include "tests/support/child_process.h"

namespace test_support {

const char kProgramSuffix[] = "";
const bool kExitCodesOfOthersKnown = false;

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative time-out as "wait for ever".
int RemainingMilliseconds(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// True also when the other end of a pipe has closed, so the read that follows sees the end of
// output; a pidfd turns readable when its process ends. A signal restarts the poll with only the
// time that is left.
bool WaitReadable(int fd, Clock::time_point deadline) {
    for (;;) {
        struct pollfd entry {};
        entry.fd = fd;
        entry.events = POLLIN;
        int ready = poll(&entry, 1, RemainingMilliseconds(deadline));
        if (ready > 0) {
            return true;
        }
        if (ready == 0 || errno != EINTR) {
            return false;
        }
    }
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadSmallFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::string& path,
                                                  const std::vector<std::string>& arguments,
                                                  const StartOptions& options) {
    // A child that ended must not take the test down with it when the test writes to it.
    signal(SIGPIPE, SIG_IGN);
    int input[2];
    int output[2];
    // Close-on-exec keeps our ends out of this child and out of others started later: a stray copy
    // of a write end would hold back the end of file its reader waits for. The dup2 actions below
    // make copies without the flag, so the child keeps its standard streams.
    if (pipe2(input, O_CLOEXEC) != 0) {
        return nullptr;
    }
    if (pipe2(output, O_CLOEXEC) != 0) {
        close(input[0]);
        close(input[1]);
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    if (options.mergeErrors) {
        posix_spawn_file_actions_adddup2(&actions, output[1], 2);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (options.ownProcessGroup) {
        // Group 0 means a new group whose id is the child's own process id.
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t id = 0;
    int result = posix_spawn(&id, path.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copies now. If output[1] stayed open here, reading would never reach
    // the end of output.
    close(input[0]);
    close(output[1]);
    if (result != 0) {
        close(input[1]);
        close(output[0]);
        return nullptr;
    }
    auto child = std::unique_ptr<ChildProcess>(new ChildProcess());
    child->id_ = id;
    // The pidfd lets Wait poll for the end with a time-out, which waitpid does not offer.
    child->process_ = syscall(SYS_pidfd_open, id, 0);
    child->input_ = input[1];
    child->output_ = output[0];
    return child;
}

ChildProcess::~ChildProcess() {
    // Must come before the closing loop, as Kill waits on process_.
    Kill();
    for (std::intptr_t fd : {input_, output_, process_}) {
        if (fd >= 0) {
            close(static_cast<int>(fd));
        }
    }
}

bool ChildProcess::ReadMore(Clock::time_point deadline) {
    for (;;) {
        if (output_ < 0 || !WaitReadable(static_cast<int>(output_), deadline)) {
            return false;
        }
        char buffer[4096];
        ssize_t count = read(static_cast<int>(output_), buffer, sizeof(buffer));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // End of output or a read error: with output_ at -1, later calls return false at once
        // instead of polling again.
        if (count <= 0) {
            close(static_cast<int>(output_));
            output_ = -1;
            return false;
        }
        pending_.append(buffer, static_cast<std::size_t>(count));
        // One successful read is enough, whether it brought half a line or several; ReadLine looks
        // for the line end and calls again if needed.
        return true;
    }
}

bool ChildProcess::WriteLine(const std::string& line) {
    if (input_ < 0) {
        return false;
    }
    std::string text = line + "\n";
    // With SIGPIPE ignored since Start, writing to a child that has closed its input fails here
    // and gives false.
    return write(static_cast<int>(input_), text.data(), text.size()) ==
           static_cast<ssize_t>(text.size());
}

void ChildProcess::CloseInput() {
    if (input_ >= 0) {
        close(static_cast<int>(input_));
        input_ = -1;
    }
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
    // A child can be reaped only once, so later calls answer from the stored status.
    if (status_.has_value() || id_ == 0) {
        return status_;
    }
    if (!WaitReadable(static_cast<int>(process_), Clock::now() + timeout)) {
        return std::nullopt;
    }
    int status = 0;
    // The pidfd has already reported the end, so this collects the status without a long wait.
    while (waitpid(id_, &status, 0) < 0) {
        if (errno != EINTR) {
            return std::nullopt;
        }
    }
    // An exit with code 3 gives 3; a child ended by SIGKILL (signal 9) gives -9.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return status_;
}

void ChildProcess::Kill() {
    // Once the child is reaped the system may give its id to another process, so no signal may be
    // sent to it any more.
    if (id_ == 0 || status_.has_value()) {
        return;
    }
    kill(id_, SIGKILL);
    Wait(std::chrono::minutes(1));
}

std::unique_ptr<ChildProcess> StartNamed(const std::string& program, const std::string& name,
                                         const std::vector<std::string>& arguments) {
    std::vector<std::string> all = {"--name", name};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return ChildProcess::Start(program, all);
}

bool ProcessExists(int id) {
    // Signal 0 delivers nothing and only checks the id; EPERM means that the process exists but
    // belongs to someone else.
    return kill(id, 0) == 0 || errno == EPERM;
}

char ProcessState(int id) {
    const std::optional<platform::ProcessStat> stat =
        platform::ReadProcessStat(static_cast<uint32_t>(id));
    return stat ? stat->state : 0;
}

std::vector<std::string> CommandLineOf(int id) {
    const std::string path = "/proc/" + std::to_string(id) + "/cmdline";
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
    std::string text = ReadSmallFile(path);
    // Stops early when the process is gone, so a dead id does not cost the full five seconds.
    while (text.empty() && ProcessExists(id) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        text = ReadSmallFile(path);
    }
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < text.size()) {
        // Each argument ends in a NUL: "a\0--x\0" gives "a" (end 1, next start 2) and "--x" (end
        // 5, next start 6, the size). Two NULs in a row keep an empty argument.
        std::size_t end = text.find('\0', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        arguments.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

std::map<int, std::string> DescriptorsOf(int id) {
    std::map<int, std::string> descriptors;
    const std::string folder = "/proc/" + std::to_string(id) + "/fd";
    DIR* entries = opendir(folder.c_str());
    if (entries == nullptr) {
        return descriptors;
    }
    while (struct dirent* entry = readdir(entries)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        char target[PATH_MAX] = {};
        const std::string link = folder + "/" + entry->d_name;
        ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
        // readlink adds no terminator, so its length bounds the string; "?" stands for a
        // descriptor that could not be read, such as one closed meanwhile. Asked about the calling
        // process, the list includes the descriptor opendir itself uses.
        descriptors[std::atoi(entry->d_name)] = length > 0 ? std::string(target, length) : "?";
    }
    closedir(entries);
    return descriptors;
}

int ThreadsOf(int id) {
    const std::string folder = "/proc/" + std::to_string(id) + "/task";
    DIR* entries = opendir(folder.c_str());
    if (entries == nullptr) {
        return 0;
    }
    int count = 0;
    // The task folder has one numbered entry per thread; only "." and ".." are left out.
    while (struct dirent* entry = readdir(entries)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(entries);
    return count;
}

void KillProcess(int id) {
    kill(id, SIGKILL);
}

void KillOwnChildrenNamed(const std::string& name) {
    // The list is complete before the first kill, so reaping does not disturb the search.
    for (int id : ChildrenNamed(getpid(), name)) {
        kill(id, SIGKILL);
        while (waitpid(id, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

std::string NativePath(const std::string& path) {
    return path;
}

// The pidfd stays with this very process, so a later one that gets the same id cannot be mistaken
// for it.
ProcessWatch::ProcessWatch(int id) : native_(syscall(SYS_pidfd_open, id, 0)) {}

ProcessWatch::~ProcessWatch() {
    if (native_ >= 0) {
        close(static_cast<int>(native_));
    }
}

bool ProcessWatch::WaitForEnd(std::chrono::milliseconds timeout) {
    // A process that was gone before the watch began has ended too.
    return native_ < 0 || WaitReadable(static_cast<int>(native_), Clock::now() + timeout);
}

std::optional<int> ProcessWatch::ExitCode() const {
    return std::nullopt;
}

}  // namespace test_support
