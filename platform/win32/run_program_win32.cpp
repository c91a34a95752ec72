// CreateProcessW with standard output and error on an anonymous pipe, read until the program ends
// or the time-out (then terminated). A program whose DLLs are missing must not stop on a dialog:
// it starts with the system's error boxes switched off.
#include <windows.h>

#include <algorithm>

#include "platform/run_program.h"
#include "platform/text.h"

namespace platform {

namespace {

constexpr std::size_t kMaxOutput = 64 * 1024;

// A word of a command line as the C runtime splits it again.
std::wstring Quoted(const std::wstring& word) {
    if (!word.empty() && word.find_first_of(L" \t\"") == std::wstring::npos) {
        return word;
    }
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : word) {
        if (c == L'\\') {
            ++backslashes;
        } else if (c == L'"') {
            quoted.append(backslashes * 2 + 1, L'\\');
            backslashes = 0;
        } else {
            backslashes = 0;
        }
        quoted += c;
    }
    quoted.append(backslashes, L'\\');
    return quoted + L"\"";
}

std::wstring Wide(const std::string& text) {
    const std::u16string wide = Utf8ToUtf16(text);
    return std::wstring(wide.begin(), wide.end());
}

void Drain(HANDLE pipe, std::string& output) {
    DWORD available = 0;
    char buffer[4096];
    while (PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
        DWORD got = 0;
        if (!ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof buffer), &got, nullptr) ||
            got == 0) {
            return;
        }
        if (output.size() < kMaxOutput) {
            output.append(buffer, std::min<std::size_t>(got, kMaxOutput - output.size()));
        }
    }
}

}  // namespace

ProgramRun RunProgram(const std::filesystem::path& program,
                      const std::vector<std::string>& arguments,
                      std::chrono::milliseconds timeout) {
    ProgramRun run;
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) {
        run.error = "cannot make a pipe (error " + std::to_string(GetLastError()) + ")";
        return run;
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               &inheritable, OPEN_EXISTING, 0, nullptr);

    std::wstring commandLine = Quoted(program.wstring());
    for (const std::string& argument : arguments) {
        commandLine += L" " + Quoted(Wide(argument));
    }
    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof(startup));
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION process;
    ZeroMemory(&process, sizeof(process));
    const UINT errorMode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    const BOOL started = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
    const DWORD startError = GetLastError();
    SetErrorMode(errorMode);
    CloseHandle(writeEnd);
    if (input != INVALID_HANDLE_VALUE) {
        CloseHandle(input);
    }
    if (!started) {
        CloseHandle(readEnd);
        run.error = "cannot be started (error " + std::to_string(startError) + ")";
        return run;
    }
    CloseHandle(process.hThread);
    run.started = true;

    // Until it ends, or the time-out; what it wrote is read meanwhile, so that it never waits on
    // a full pipe. A process it started may hold the pipe on: its end is the program's own.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        Drain(readEnd, run.output);
        if (WaitForSingleObject(process.hProcess, 10) == WAIT_OBJECT_0) {
            Drain(readEnd, run.output);
            DWORD code = 0;
            GetExitCodeProcess(process.hProcess, &code);
            run.finished = true;
            run.exitCode = static_cast<int>(code);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            TerminateProcess(process.hProcess, 1);
            WaitForSingleObject(process.hProcess, 5000);
            break;
        }
    }
    CloseHandle(process.hProcess);
    CloseHandle(readEnd);
    return run;
}

}  // namespace platform
