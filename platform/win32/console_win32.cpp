// The console on Windows: stop requests are the console's control events (Ctrl-C, Ctrl-Break, the
// console window closing, log-off, shut-down); the terminal is standard output when it is a
// console.
#include <windows.h>
// after windows.h
#include <io.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/console.h"

namespace platform {

namespace {

// The control event that asked to stop, -1 while none did.
std::atomic<long> stopEvent{-1};

BOOL WINAPI OnControlEvent(DWORD event) {
    long expected = -1;
    if (!stopEvent.compare_exchange_strong(expected, static_cast<long>(event))) {
        return FALSE;  // a second request: the default handling ends the program at once
    }
    return TRUE;
}

}  // namespace

bool WatchStopRequests() {
    return SetConsoleCtrlHandler(OnControlEvent, TRUE) != 0;
}

bool StopRequested() {
    return stopEvent.load(std::memory_order_relaxed) != -1;
}

const char* StopRequestName() {
    switch (stopEvent.load(std::memory_order_relaxed)) {
        case CTRL_C_EVENT:
            return "CTRL_C_EVENT";
        case CTRL_BREAK_EVENT:
            return "CTRL_BREAK_EVENT";
        case CTRL_CLOSE_EVENT:
            return "CTRL_CLOSE_EVENT";
        case CTRL_LOGOFF_EVENT:
            return "CTRL_LOGOFF_EVENT";
        case CTRL_SHUTDOWN_EVENT:
            return "CTRL_SHUTDOWN_EVENT";
        default:
            return "";
    }
}

bool StandardOutputIsTerminal() {
    return _isatty(_fileno(stdout)) != 0;
}

bool EnableTerminalEscapes() {
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (output == INVALID_HANDLE_VALUE || !GetConsoleMode(output, &mode)) {
        return false;
    }
    return SetConsoleMode(output, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

bool EnableUtf8Output() {
    // Only a console has a code page to set; for a file or a pipe the bytes pass as they are.
    DWORD mode = 0;
    if (!GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode)) {
        return false;
    }
    static const UINT previous = GetConsoleOutputCP();
    if (previous == CP_UTF8) {
        return true;
    }
    if (!SetConsoleOutputCP(CP_UTF8)) {
        return false;
    }
    // The code page belongs to the console, which outlives the program: give it back at exit.
    std::atexit([] { SetConsoleOutputCP(previous); });
    return true;
}

int TerminalColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
        return 0;
    }
    return info.srWindow.Right - info.srWindow.Left + 1;
}

}  // namespace platform
