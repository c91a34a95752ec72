// Running a program to its end and reading what it says, for a program that checks another (the
// check program starts the relay with --version to see that it can start at all). Output goes to
// a pipe of our own; the program gets no input and no window. One implementation per platform.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace platform {

struct ProgramRun {
    // False when the system could not start the program; `error` says why.
    bool started = false;
    // False when it still ran at the time-out: it was ended then.
    bool finished = false;
    // Its exit code when it finished (on Windows the process's code, such as 0xC0000135 when a
    // DLL it needs is missing); -1 when a signal ended it.
    int exitCode = -1;
    // Its standard output and standard error together, at most 64 KiB of them.
    std::string output;
    std::string error;
};

ProgramRun RunProgram(const std::filesystem::path& program,
                      const std::vector<std::string>& arguments, std::chrono::milliseconds timeout);

}  // namespace platform
