// A host's children on Linux: found through /proc/<id>/stat (name and parent), observed with
// waitid(WNOWAIT), which reads an ended child's status and leaves it for its owner to collect.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "child_processes.h"

namespace platform {

namespace {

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

// Whether /proc/<id>/stat names a process called `name` whose parent is `parent`.
bool IsChildNamed(const char* id, const char* name, pid_t parent) {
    char path[64];
    if (std::snprintf(path, sizeof(path), "/proc/%s/stat", id) >= static_cast<int>(sizeof(path))) {
        return false;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char stat[512];
    ssize_t length = read(fd, stat, sizeof(stat) - 1);
    close(fd);
    if (length <= 0) {
        return false;
    }
    stat[length] = '\0';
    // "<id> (<name>) <state> <parent> ...": the name may hold blanks and parentheses itself.
    char* open = std::strchr(stat, '(');
    char* close = std::strrchr(stat, ')');
    if (open == nullptr || close == nullptr || close < open) {
        return false;
    }
    *close = '\0';
    if (std::strcmp(open + 1, name) != 0) {
        return false;
    }
    char state = 0;
    int parentId = 0;
    return std::sscanf(close + 1, " %c %d", &state, &parentId) == 2 && parentId == parent;
}

}  // namespace

bool FindChildProcess(const char* name, uint32_t& id) {
    DIR* processes = opendir("/proc");
    if (processes == nullptr) {
        return false;
    }
    const pid_t self = getpid();
    bool found = false;
    while (struct dirent* entry = readdir(processes)) {
        if (IsProcessId(entry->d_name) && IsChildNamed(entry->d_name, name, self)) {
            id = static_cast<uint32_t>(std::strtoul(entry->d_name, nullptr, 10));
            found = true;
            break;
        }
    }
    closedir(processes);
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
