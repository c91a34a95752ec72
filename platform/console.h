// The console a host program runs in: requests to stop (Ctrl-C, a termination request) and whether
// standard output is an interactive terminal that can show a live view. One implementation per
// platform: signals and isatty on POSIX, SetConsoleCtrlHandler and _isatty on Windows.
#pragma once

namespace platform {

// From now on a stop request (Ctrl-C, a termination request, the terminal going away) only marks
// the request, so that the program can end in order; StopRequested() then reports it. A second
// request ends the program at once, as if nothing had been installed, for a shutdown that hangs.
// Writes to a closed pipe fail instead of ending the program. False when it cannot be installed.
bool WatchStopRequests();
// Whether a stop has been requested since WatchStopRequests. Safe from any thread.
bool StopRequested();
// What the request was, for a message ("SIGINT", "SIGTERM", "CTRL_C_EVENT"...); empty when none.
const char* StopRequestName();

// Whether standard output is an interactive terminal.
bool StandardOutputIsTerminal();
// Makes standard output interpret ANSI escape sequences (cursor movement, erasing). False when
// the terminal cannot, in which case the program writes plain lines.
bool EnableTerminalEscapes();
// The terminal's width in columns, or 0 when unknown.
int TerminalColumns();
// Makes the terminal on standard output show UTF-8 text where it can: true when it then does
// (a UTF-8 locale on POSIX; the console's output code page set to UTF-8 on Windows).
bool EnableUtf8Output();

}  // namespace platform
