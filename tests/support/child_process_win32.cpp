// Child processes on Windows: CreateProcessA with anonymous pipes as standard input and output,
// the process and thread lists from Toolhelp snapshots, other processes' command lines from their
// process parameters.
#include <windows.h>
// After windows.h, which they build on.
#include <shellapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <system_error>
#include <thread>

#include "tests/support/child_process.h"

namespace test_support {

const char kProgramSuffix[] = ".exe";
// An exit code is read through a process handle here, and a handle can be opened for a process
// this one did not start, as ProcessWatch::ExitCode does.
const bool kExitCodesOfOthersKnown = true;

namespace {

using Clock = std::chrono::steady_clock;

HANDLE AsHandle(std::intptr_t value) {
    return reinterpret_cast<HANDLE>(value);
}

std::intptr_t FromHandle(HANDLE handle) {
    return reinterpret_cast<std::intptr_t>(handle);
}

// Both 0 and -1 count as no handle. The variable itself becomes -1, so closing twice does nothing
// and the other methods can test for -1.
void CloseIfOpen(std::intptr_t& handle) {
    if (handle != -1 && handle != 0) {
        CloseHandle(AsHandle(handle));
    }
    handle = -1;
}

// One argument as the C runtime's command line parser reads it back.
std::string Quoted(const std::string& argument) {
    // An empty argument must be quoted or it would vanish from the line. Backslashes alone need no
    // quoting, since the parser takes them literally unless a quote follows.
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) {
        return argument;
    }
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, and the quote is escaped.
        quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        quoted.push_back(c);
    }
    quoted.append(backslashes * 2, '\\');
    quoted.push_back('"');
    return quoted;
}

// The command line from the process parameters in the process's own memory.
std::wstring ReadCommandLine(HANDLE process) {
    // The pointers found on the way are addresses in the other process, so every hop, from the PEB
    // to the parameters to the text, is copied with ReadProcessMemory and never dereferenced. Any
    // hop that fails gives an empty string.
    PROCESS_BASIC_INFORMATION basic;
    ULONG length = 0;
    if (NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof(basic),
                                  &length) != 0 ||
        basic.PebBaseAddress == nullptr) {
        return {};
    }
    PEB peb;
    RTL_USER_PROCESS_PARAMETERS parameters;
    if (!ReadProcessMemory(process, basic.PebBaseAddress, &peb, sizeof(peb), nullptr) ||
        peb.ProcessParameters == nullptr ||
        !ReadProcessMemory(process, peb.ProcessParameters, &parameters, sizeof(parameters),
                           nullptr)) {
        return {};
    }
    // Length counts bytes without a terminator: 26 bytes make 13 characters.
    std::wstring text(parameters.CommandLine.Length / sizeof(wchar_t), L'\0');
    if (!text.empty() && !ReadProcessMemory(process, parameters.CommandLine.Buffer, text.data(),
                                            parameters.CommandLine.Length, nullptr)) {
        return {};
    }
    return text;
}

std::string Narrow(const wchar_t* text) {
    // With -1 as the input length, the size includes the terminator: "abc" gives 4 and a string of
    // 3. A size of 1 is empty text, 0 a failure, and both return an empty string.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) {
        return {};
    }
    std::string narrow(static_cast<std::size_t>(size - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), size, nullptr, nullptr);
    return narrow;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::string& path,
                                                  const std::vector<std::string>& arguments,
                                                  const StartOptions& options) {
    // Our ends are not inheritable; the child's ends are, for as long as CreateProcessA needs.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE inputRead = nullptr;
    HANDLE inputWrite = nullptr;
    HANDLE outputRead = nullptr;
    HANDLE outputWrite = nullptr;
    HANDLE error = nullptr;
    if (!CreatePipe(&inputRead, &inputWrite, &inheritable, 0)) {
        return nullptr;
    }
    if (!CreatePipe(&outputRead, &outputWrite, &inheritable, 0)) {
        CloseHandle(inputRead);
        CloseHandle(inputWrite);
        return nullptr;
    }
    // If the child inherited the writing end of its own input, it would never see end of input
    // after CloseInput, because a writer would still be open in the child itself.
    SetHandleInformation(inputWrite, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(outputRead, HANDLE_FLAG_INHERIT, 0);
    // Standard error stays the test's, or joins standard output; an inheritable duplicate
    // carries it over.
    DuplicateHandle(GetCurrentProcess(),
                    options.mergeErrors ? outputWrite : GetStdHandle(STD_ERROR_HANDLE),
                    GetCurrentProcess(), &error, 0, TRUE, DUPLICATE_SAME_ACCESS);

    std::string commandLine = Quoted(path);
    for (const std::string& argument : arguments) {
        commandLine += " " + Quoted(argument);
    }
    STARTUPINFOA startup;
    ZeroMemory(&startup, sizeof(startup));
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inputRead;
    startup.hStdOutput = outputWrite;
    startup.hStdError = error;
    PROCESS_INFORMATION process;
    ZeroMemory(&process, sizeof(process));
    const DWORD flags = options.ownProcessGroup ? CREATE_NEW_PROCESS_GROUP : 0;
    // The path is passed separately, so no search takes place, and again as the first word of the
    // command line, where the child expects its argv[0]. Inheritance has to be TRUE for the three
    // standard handles to reach the child.
    const BOOL started = CreateProcessA(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                        flags, nullptr, nullptr, &startup, &process);
    // The child has its own copies by now. Were this process to keep outputWrite, the pipe would
    // never break when the child ends, and ReadMore could only stop at its deadline.
    CloseHandle(inputRead);
    CloseHandle(outputWrite);
    if (error != nullptr) {
        CloseHandle(error);
    }
    if (!started) {
        // Said here, since the caller only learns that it failed.
        const DWORD why = GetLastError();
        std::fprintf(stderr, "CreateProcessA(%s) failed: error %lu\n", path.c_str(),
                     static_cast<unsigned long>(why));
        CloseHandle(inputWrite);
        CloseHandle(outputRead);
        return nullptr;
    }
    // Only the process handle is kept. While it is open the exit code stays readable and Windows
    // does not give the id to another process.
    CloseHandle(process.hThread);
    auto child = std::unique_ptr<ChildProcess>(new ChildProcess());
    child->id_ = static_cast<int>(process.dwProcessId);
    child->process_ = FromHandle(process.hProcess);
    child->input_ = FromHandle(inputWrite);
    child->output_ = FromHandle(outputRead);
    return child;
}

// Kill comes first because it needs process_ open; it does nothing for a child whose exit Wait has
// already recorded.
ChildProcess::~ChildProcess() {
    Kill();
    CloseIfOpen(input_);
    CloseIfOpen(output_);
    CloseIfOpen(process_);
}

// True means bytes were appended to pending_. After false, output_ tells the reason: still open at
// the deadline, -1 once the output has ended.
bool ChildProcess::ReadMore(Clock::time_point deadline) {
    // Anonymous pipes cannot be waited on: look for data until the deadline.
    for (;;) {
        if (output_ == -1) {
            return false;
        }
        DWORD available = 0;
        if (!PeekNamedPipe(AsHandle(output_), nullptr, 0, nullptr, &available, nullptr)) {
            CloseIfOpen(output_);  // the child's end is closed: no more output
            return false;
        }
        if (available > 0) {
            char buffer[4096];
            DWORD count = 0;
            // Asking for no more than is already there keeps ReadFile from blocking past the
            // deadline. With 10000 bytes waiting, three calls take 4096, 4096 and 1808.
            const DWORD wanted = available < sizeof(buffer) ? available : sizeof(buffer);
            if (!ReadFile(AsHandle(output_), buffer, wanted, &count, nullptr) || count == 0) {
                CloseIfOpen(output_);
                return false;
            }
            pending_.append(buffer, count);
            return true;
        }
        // Checked after the look at the pipe, so a deadline already past still collects output
        // that is waiting.
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool ChildProcess::WriteLine(const std::string& line) {
    if (input_ == -1) {
        return false;
    }
    const std::string text = line + "\n";
    DWORD written = 0;
    // The newline goes out as a single byte with no carriage return added, so "abc" must report 4
    // bytes written to count as success.
    return WriteFile(AsHandle(input_), text.data(), static_cast<DWORD>(text.size()), &written,
                     nullptr) &&
           written == text.size();
}

void ChildProcess::CloseInput() {
    CloseIfOpen(input_);
}

// The first exit code obtained is kept in status_, and later calls return it without touching the
// handle. Nothing is returned on a time-out, and a zero time-out just polls.
std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
    if (status_.has_value() || process_ == -1) {
        return status_;
    }
    if (WaitForSingleObject(AsHandle(process_), static_cast<DWORD>(timeout.count())) !=
        WAIT_OBJECT_0) {
        return std::nullopt;
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(AsHandle(process_), &code)) {
        return std::nullopt;
    }
    // Codes with the top bit set come out negative: 0xC0000005, an access violation, is
    // -1073741819.
    status_ = static_cast<int>(code);
    return status_;
}

void ChildProcess::Kill() {
    if (process_ == -1 || status_.has_value()) {
        return;
    }
    TerminateProcess(AsHandle(process_), 1);
    // TerminateProcess only starts the end, so this waits for it and records the status. A child
    // that had already ended by itself keeps its own exit code.
    Wait(std::chrono::minutes(1));
}

std::unique_ptr<ChildProcess> StartNamed(const std::string& program, const std::string& name,
                                         const std::vector<std::string>& arguments) {
    namespace fs = std::filesystem;
    const fs::path source(program);
    if (source.filename() == name) {
        return ChildProcess::Start(program, arguments);
    }
    // Each name in a folder of its own: file names differing only in case would be one file on
    // Windows, two here.
    const fs::path copy =
        source.parent_path() / "named" / std::to_string(std::hash<std::string>{}(name)) / name;
    std::error_code error;
    fs::create_directories(copy.parent_path(), error);
    // An existing copy is replaced only when the source is newer, so starting the same name again
    // leaves a copy that is already running alone.
    fs::copy_file(source, copy, fs::copy_options::update_existing, error);
    return ChildProcess::Start(copy.string(), arguments);
}

bool ProcessExists(int id) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
    if (process == nullptr) {
        return false;
    }
    // Opening the process proves little, since an ended process can still be opened while someone
    // holds a handle to it. Its handle is signalled from its end on, so a time-out means it is
    // running.
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
}

int ThreadsOf(int id) {
    // A thread snapshot covers the whole system whatever id is passed, which is why the loop
    // compares each entry's owner.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return 0;
    }
    THREADENTRY32 entry;
    ZeroMemory(&entry, sizeof(entry));
    // Thread32First fails unless the structure's size is filled in.
    entry.dwSize = sizeof(entry);
    int count = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == static_cast<DWORD>(id)) {
            ++count;
        }
    }
    CloseHandle(snapshot);
    return count;
}

// Returns without waiting, so the process may still exist for a moment afterwards;
// KillOwnChildrenNamed does wait, up to a minute for each child.
void KillProcess(int id) {
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(id));
    if (process != nullptr) {
        TerminateProcess(process, 1);
        CloseHandle(process);
    }
}

void KillOwnChildrenNamed(const std::string& name) {
    for (int id : ChildrenNamed(static_cast<int>(GetCurrentProcessId()), name)) {
        HANDLE process =
            OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
        if (process != nullptr) {
            TerminateProcess(process, 1);
            WaitForSingleObject(process, 60000);
            CloseHandle(process);
        }
    }
}

std::vector<std::string> CommandLineOf(int id) {
    std::vector<std::string> arguments;
    HANDLE process =
        OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, static_cast<DWORD>(id));
    if (process == nullptr) {
        return arguments;
    }
    const std::wstring commandLine = ReadCommandLine(process);
    CloseHandle(process);
    // CommandLineToArgvW turns an empty string into the path of the current program, which would
    // pass here for the other process's arguments.
    if (commandLine.empty()) {
        return arguments;
    }
    int count = 0;
    LPWSTR* split = CommandLineToArgvW(commandLine.c_str(), &count);
    if (split == nullptr) {
        return arguments;
    }
    for (int i = 0; i < count; ++i) {
        arguments.push_back(Narrow(split[i]));
    }
    // The pointers and their strings are one block, freed once, after Narrow has copied each
    // string.
    LocalFree(split);
    return arguments;
}

std::string NativePath(const std::string& path) {
    char full[MAX_PATH * 4];
    const DWORD length = GetFullPathNameA(path.c_str(), sizeof(full), full, nullptr);
    // On success the length leaves out the terminator; when the buffer is too small it is the size
    // needed. Either failure returns the path as given.
    if (length == 0 || length >= sizeof(full)) {
        return path;
    }
    return std::string(full, length);
}

ProcessWatch::ProcessWatch(int id)
    : native_(FromHandle(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                     static_cast<DWORD>(id)))) {
    // OpenProcess reports failure with null, while the other methods test for -1.
    if (native_ == 0) {
        native_ = -1;
    }
}

ProcessWatch::~ProcessWatch() {
    CloseIfOpen(native_);
}

bool ProcessWatch::WaitForEnd(std::chrono::milliseconds timeout) {
    // A process that could not be opened counts as ended, so this returns true at once, while
    // ExitCode has nothing to give for it.
    return native_ == -1 ||
           WaitForSingleObject(AsHandle(native_), static_cast<DWORD>(timeout.count())) ==
               WAIT_OBJECT_0;
}

std::optional<int> ProcessWatch::ExitCode() const {
    DWORD code = 0;
    // A running process reports 259 (STILL_ACTIVE), which a finished one may also return, so the
    // handle is checked for the end first.
    if (native_ == -1 || WaitForSingleObject(AsHandle(native_), 0) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(AsHandle(native_), &code)) {
        return std::nullopt;
    }
    return static_cast<int>(code);
}

}  // namespace test_support
