// Processes on Linux. The relay is started with posix_spawn and held through a pidfd, so that
// ending it can never hit an unrelated process that reused its id; the process list is read from
// /proc/*/stat, and the server found in it is watched through a pidfd as well.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix/proc_stat.h"
#include "platform/process.h"
#include "platform/program_file.h"

namespace platform {

const char kPathSeparator = '/';
const char kPathSeparators[] = "/";

namespace {

int PidfdOpen(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

bool PidfdKill(int pidfd) {
    return syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0;
}

bool IsReadable(int fd) {
    struct pollfd entry {};
    entry.fd = fd;
    entry.events = POLLIN;
    int ready;
    do {
        ready = poll(&entry, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready == 1 && (entry.revents & (POLLIN | POLLHUP)) != 0;
}

// Collects the child's exit status. ECHILD (a host that ignores SIGCHLD has the system reap its
// children) means there is nothing left to collect.
void Reap(int pidfd) {
    siginfo_t info{};
    while (waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) < 0 && errno == EINTR) {
    }
}

bool IsProcessId(const char* text) {
    if (*text == '\0') {
        return false;
    }
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') {
            return false;
        }
    }
    return true;
}

// The loader names a module loaded by a relative path relative to the working directory of the
// time it was loaded. Made absolute with the working directory of now, it would depend on whatever
// directory the host has changed to since.
std::string AbsoluteModulePath(const char* name) {
    std::string path = name;
    if (path.front() != '/') {
        char directory[PATH_MAX];
        if (getcwd(directory, sizeof(directory)) == nullptr) {
            return {};
        }
        path = std::string(directory) + "/" + path;
    }
    return path;
}

// The module this code is part of (the driver library, in the driver), with its absolute path as
// it was when the module was loaded: worked out once, by a static initialiser, which the loader
// runs while it loads the module.
struct LoadedModule {
    const void* base = nullptr;
    std::string path;
};

LoadedModule ThisModuleAtLoad() {
    static const int marker = 0;
    Dl_info info{};
    LoadedModule module;
    if (dladdr(&marker, &info) != 0 && info.dli_fname != nullptr && *info.dli_fname != '\0') {
        module.base = info.dli_fbase;
        module.path = AbsoluteModulePath(info.dli_fname);
    }
    return module;
}

const LoadedModule kThisModule = ThisModuleAtLoad();

class PosixProcesses final : public ProcessApi {
public:
    ModulePathStatus ModulePath(const void* address, std::string& path) override {
        Dl_info info{};
        if (dladdr(address, &info) == 0 || info.dli_fname == nullptr || *info.dli_fname == '\0') {
            return ModulePathStatus::NotFound;
        }
        if (info.dli_fbase == kThisModule.base && !kThisModule.path.empty()) {
            path = kThisModule.path;
        } else {
            path = AbsoluteModulePath(info.dli_fname);
            if (path.empty()) {
                return ModulePathStatus::NotFound;
            }
        }
        return path.size() < PATH_MAX ? ModulePathStatus::Found : ModulePathStatus::Truncated;
    }

    bool Start(const char* path, ProcessInformation& info) override {
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        if (posix_spawn_file_actions_init(&actions) != 0) {
            return false;
        }
        if (posix_spawnattr_init(&attributes) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            return false;
        }
        // Standard streams on the null device and nothing else inherited, whatever the host left
        // without close-on-exec. Signals start unblocked and at their defaults. A process group of
        // its own keeps the child out of the host's terminal job, as having no console does on
        // Windows: a Ctrl-C meant for the host does not end it behind the driver's back.
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        bool prepared =
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0 &&
            posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0 &&
            posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
            posix_spawnattr_setsigdefault(&attributes, &all) == 0 &&
            posix_spawnattr_setpgroup(&attributes, 0) == 0 &&
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                      POSIX_SPAWN_SETPGROUP) == 0;
        pid_t pid = 0;
        char* arguments[] = {const_cast<char*>(path), nullptr};
        bool started =
            prepared && posix_spawn(&pid, path, &actions, &attributes, arguments, environ) == 0;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (!started) {
            return false;
        }
        int pidfd = PidfdOpen(pid);
        if (pidfd < 0) {
            // A child we cannot hold safely is not left running.
            kill(pid, SIGKILL);
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            return false;
        }
        info.process = pidfd;
        info.thread = 0;
        info.processId = static_cast<uint32_t>(pid);
        info.threadId = static_cast<uint32_t>(pid);
        return true;
    }

    bool Terminate(const ProcessInformation& info) override {
        if (info.processId == 0) {
            return false;
        }
        int pidfd = static_cast<int>(info.process);
        if (IsReadable(pidfd) || !PidfdKill(pidfd)) {
            Reap(pidfd);  // it had ended by itself
            return false;
        }
        Reap(pidfd);
        return true;
    }

    void Close(ProcessInformation& info) override {
        if (info.processId != 0) {
            close(static_cast<int>(info.process));
        }
        info = {};
    }
};

}  // namespace

std::optional<ProcessStat> ReadProcessStat(uint32_t id) {
    char path[32];
    std::snprintf(path, sizeof(path), "/proc/%u/stat", id);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    char text[512];
    const ssize_t length = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (length <= 0) {
        return std::nullopt;
    }
    text[length] = '\0';
    const char* open = std::strchr(text, '(');
    const char* close = std::strrchr(text, ')');
    if (open == nullptr || close == nullptr || close < open) {
        return std::nullopt;
    }
    // After the name: state (3), parent (4), ... utime (14), stime (15).
    ProcessStat stat;
    unsigned parent = 0;
    unsigned long long user = 0;
    unsigned long long system = 0;
    if (std::sscanf(close + 1, " %c %u %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &stat.state,
                    &parent, &user, &system) != 4) {
        return std::nullopt;
    }
    stat.name.assign(open + 1, close);
    stat.parentId = parent;
    stat.userTicks = user;
    stat.systemTicks = system;
    return stat;
}

ProcessApi& SystemProcesses() {
    static PosixProcesses instance;
    return instance;
}

bool VisitProcesses(bool (*visit)(const ProcessEntry& entry, void* context), void* context) {
    DIR* processes = opendir("/proc");
    if (processes == nullptr) {
        return false;
    }
    while (struct dirent* entry = readdir(processes)) {
        if (!IsProcessId(entry->d_name)) {
            continue;
        }
        const auto id = static_cast<uint32_t>(std::strtoul(entry->d_name, nullptr, 10));
        const std::optional<ProcessStat> stat = ReadProcessStat(id);
        if (!stat) {
            continue;  // ended meanwhile
        }
        ProcessEntry process;
        process.id = id;
        process.parentId = stat->parentId;
        process.name = stat->name.c_str();
        if (!visit(process, context)) {
            break;
        }
    }
    closedir(processes);
    return true;
}

WaitableProcess OpenProcessForWaiting(uint32_t id) {
    int pidfd = PidfdOpen(static_cast<pid_t>(id));
    if (pidfd < 0) {
        return {};
    }
    return {pidfd, true};
}

bool HasExited(const WaitableProcess& process) {
    return process.valid && IsReadable(static_cast<int>(process.value));
}

void CloseProcess(WaitableProcess& process) {
    if (process.valid) {
        close(static_cast<int>(process.value));
    }
    process = {};
}

void Sleep(uint32_t milliseconds) {
    struct timespec deadline {};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

std::filesystem::path ProgramFile() {
    // The kernel's link to the executable; argv[0], which dladdr reports for the program itself,
    // may be a bare name that was looked up on the PATH.
    std::error_code error;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : path;
}

}  // namespace platform
