// Processes on Windows: the module path through the module handle, the relay started with
// CreateProcessW and ended with TerminateProcess, the process list read from a Toolhelp snapshot,
// the server found in it watched through a process handle.
#include <windows.h>
// tlhelp32.h needs the declarations of windows.h first.
#include <tlhelp32.h>

#include <cstring>
#include <cwchar>
#include <string>

#include "platform/process.h"
#include "platform/program_file.h"
#include "platform/text.h"

namespace platform {

const char kPathSeparator = '\\';
const char kPathSeparators[] = "/\\";

namespace {

// The size field the relay's start-up information carries.
static_assert(sizeof(STARTUPINFOW) == 104);
static_assert(MAX_PATH == 260);

HANDLE AsHandle(std::intptr_t value) {
    return reinterpret_cast<HANDLE>(value);
}

std::intptr_t FromHandle(HANDLE handle) {
    return reinterpret_cast<std::intptr_t>(handle);
}

class Win32Processes final : public ProcessApi {
public:
    ModulePathStatus ModulePath(const void* address, std::string& path) override {
        HMODULE module = nullptr;
        // The module that holds the address, without taking a reference on it.
        if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                    GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                static_cast<LPCWSTR>(address), &module)) {
            return ModulePathStatus::NotFound;
        }
        // The wide path, as UTF-8: SteamVR's process has the user's ANSI code page, which cannot
        // spell every folder name.
        wchar_t buffer[MAX_PATH];
        const DWORD length = GetModuleFileNameW(module, buffer, MAX_PATH);
        if (length == 0) {
            return ModulePathStatus::NotFound;
        }
        // A path that fills the whole buffer was cut short (the call then reports
        // ERROR_INSUFFICIENT_BUFFER, and before Windows Vista leaves it unterminated).
        if (length >= MAX_PATH) {
            path = Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(buffer),
                                                   wcsnlen(buffer, MAX_PATH)));
            return ModulePathStatus::Truncated;
        }
        path = Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(buffer), length));
        return ModulePathStatus::Found;
    }

    bool Start(const char* path, ProcessInformation& info) override {
        // The path is UTF-8 (ModulePath's), started through the wide call.
        const std::u16string wide = Utf8ToUtf16(path);
        STARTUPINFOW startup;
        ZeroMemory(&startup, sizeof(startup));
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION process;
        ZeroMemory(&process, sizeof(process));
        // No command line: the system passes the path as the program's only argument.
        if (!CreateProcessW(reinterpret_cast<const wchar_t*>(wide.c_str()), nullptr, nullptr,
                            nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                            &process)) {
            return false;
        }
        info.process = FromHandle(process.hProcess);
        info.thread = FromHandle(process.hThread);
        info.processId = process.dwProcessId;
        info.threadId = process.dwThreadId;
        return true;
    }

    bool Terminate(const ProcessInformation& info) override {
        // A null handle is never the current process (that pseudo handle is -1): the call fails
        // for it. Windows also refuses to terminate a process that has already ended; Wine
        // reports success for it, so an ended process is recognised before the call.
        HANDLE process = AsHandle(info.process);
        if (process != nullptr && WaitForSingleObject(process, 0) == WAIT_OBJECT_0) {
            return false;
        }
        return TerminateProcess(process, 0) != 0;
    }

    void Close(ProcessInformation& info) override {
        if (info.process != 0) {
            CloseHandle(AsHandle(info.process));
        }
        if (info.thread != 0) {
            CloseHandle(AsHandle(info.thread));
        }
        info = {};
    }
};

}  // namespace

ProcessApi& SystemProcesses() {
    static Win32Processes instance;
    return instance;
}

bool VisitProcesses(bool (*visit)(const ProcessEntry& entry, void* context), void* context) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return false;
    }
    PROCESSENTRY32 entry;
    ZeroMemory(&entry, sizeof(entry));
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32First(snapshot, &entry); more;
         more = Process32Next(snapshot, &entry)) {
        const ProcessEntry process{entry.th32ProcessID, entry.th32ParentProcessID, entry.szExeFile};
        if (!visit(process, context)) {
            break;
        }
    }
    CloseHandle(snapshot);
    return true;
}

WaitableProcess OpenProcessForWaiting(uint32_t id) {
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, id);
    if (process == nullptr) {
        return {};
    }
    return {FromHandle(process), true};
}

bool HasExited(const WaitableProcess& process) {
    // Time-outs and failures alike count as still running.
    return process.valid && WaitForSingleObject(AsHandle(process.value), 0) == WAIT_OBJECT_0;
}

void CloseProcess(WaitableProcess& process) {
    if (process.valid) {
        CloseHandle(AsHandle(process.value));
    }
    process = {};
}

void Sleep(uint32_t milliseconds) {
    ::Sleep(milliseconds);
}

std::filesystem::path ProgramFile() {
    // The wide path, so that a folder name outside the ANSI code page survives.
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) {
            return {};
        }
        if (length < path.size()) {
            path.resize(length);
            return std::filesystem::path(path);
        }
        if (path.size() >= 32768) {  // the longest path Windows has
            return {};
        }
        path.resize(path.size() * 2);
    }
}

}  // namespace platform
