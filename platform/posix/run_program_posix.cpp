// posix_spawn with standard output and error on a pipe, read with poll until the program ends or
// the time-out; then reaped (killed first when it still runs).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/run_program.h"

extern char** environ;

namespace platform {

namespace {

constexpr std::size_t kMaxOutput = 64 * 1024;

// Rounded down to whole milliseconds and never negative: poll would take a negative time-out as
// waiting without end, and the reaping loop takes 0 as the deadline having passed.
int RemainingMilliseconds(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

ProgramRun RunProgram(const std::filesystem::path& program,
                      const std::vector<std::string>& arguments,
                      std::chrono::milliseconds timeout) {
    ProgramRun run;
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
        run.error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return run;
    }
    const std::string path = program.string();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Both pipe ends are close-on-exec, but the copies dup2 makes are not, so the program keeps
    // the pipe only as its streams 1 and 2.
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 2);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Our own copy of the write end must go before the reading starts, or read would never report
    // the end.
    close(pipeEnds[1]);
    if (spawned != 0) {
        close(pipeEnds[0]);
        run.error = std::strerror(spawned);
        return run;
    }
    run.started = true;

    // One deadline covers both the reading and the wait for the exit below.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    for (;;) {
        struct pollfd entry {};
        entry.fd = pipeEnds[0];
        entry.events = POLLIN;
        const int ready = poll(&entry, 1, RemainingMilliseconds(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;  // the time-out
        }
        const ssize_t got = read(pipeEnds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;  // the end: every writer has closed it
        }
        // Past the cap, output is still read but dropped, so that the program does not block on a
        // full pipe. With 65000 bytes held and 4096 read, 536 are kept.
        if (run.output.size() < kMaxOutput) {
            run.output.append(
                buffer, std::min(static_cast<std::size_t>(got), kMaxOutput - run.output.size()));
        }
    }
    close(pipeEnds[0]);

    int status = 0;
    pid_t reaped = 0;
    // A closed pipe does not mean the program has ended, nor an open one that it still runs: a
    // child of its own may hold it. So waitpid is asked at least once, even past the deadline.
    for (;;) {
        reaped = waitpid(pid, &status, WNOHANG);
        if (reaped != 0 || RemainingMilliseconds(deadline) == 0) {
            break;
        }
        usleep(10 * 1000);
    }
    if (reaped == 0) {
        // Not reaped yet, so the id still belongs to this child. `finished` stays false.
        kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return run;
    }
    // When waitpid fails (-1), the run counts as started but not finished.
    if (reaped == pid) {
        run.finished = true;
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return run;
}

}  // namespace platform
