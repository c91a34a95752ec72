// The console on Linux: stop requests are the signals SIGINT (Ctrl-C), SIGTERM and SIGHUP (the
// terminal went away); the terminal is standard output when isatty says so.
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/console.h"

namespace platform {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The signal that asked to stop, 0 while none did. Lock-free, so the handler may store into it.
std::atomic<int> stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void OnStopSignal(int signalNumber) {
    stopSignal.store(signalNumber, std::memory_order_relaxed);
    // The next request takes the default action and ends the program, whatever hangs.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    for (int stop : kStopSignals) {
        sigaction(stop, &fallback, nullptr);
    }
}

}  // namespace

bool WatchStopRequests() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    for (int stop : kStopSignals) {
        sigaddset(&action.sa_mask, stop);
    }
    // Interrupted system calls in the other threads (the driver's, the radio's) carry on.
    action.sa_flags = SA_RESTART;
    bool installed = true;
    for (int stop : kStopSignals) {
        installed = sigaction(stop, &action, nullptr) == 0 && installed;
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    installed = sigaction(SIGPIPE, &ignore, nullptr) == 0 && installed;
    return installed;
}

bool StopRequested() {
    return stopSignal.load(std::memory_order_relaxed) != 0;
}

const char* StopRequestName() {
    switch (stopSignal.load(std::memory_order_relaxed)) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "";
    }
}

bool StandardOutputIsTerminal() {
    return isatty(STDOUT_FILENO) == 1;
}

bool EnableTerminalEscapes() {
    const char* term = std::getenv("TERM");
    return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

bool EnableUtf8Output() {
    // The terminal shows what the locale's character set says, and the locale comes from the first
    // of these that is set (LC_ALL overrides LC_CTYPE, which overrides LANG).
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            return std::strstr(value, "UTF-8") != nullptr ||
                   std::strstr(value, "utf8") != nullptr || std::strstr(value, "UTF8") != nullptr ||
                   std::strstr(value, "utf-8") != nullptr;
        }
    }
    return false;
}

int TerminalColumns() {
    struct winsize size {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) {
        return 0;
    }
    return size.ws_col;
}

}  // namespace platform
