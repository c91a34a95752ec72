// A program for the launcher's tests to start in place of the relay: it waits until it is
// terminated, or, with IDLE_CHILD_EXIT set in its environment, ends at once with code 7.
//
// The launcher gives it no pipe to answer through, so it tells the test what it got from its
// parent in other ways:
//   IDLE_CHILD_PROBE holds the value of a pipe's write end that the test made inheritable; the
//   child writes one byte to that handle value, which reaches the test's pipe only if the handle
//   was inherited.
//   IDLE_CHILD_REPORT names a file where it then writes, one per line, its arguments as the C
//   runtime split the command line the system passed (its own name first), and "window" or
//   "no window" (whether it has a console window). The file appears whole, under its final name,
//   once everything is in it.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void Probe(const char* value) {
    const auto handle = reinterpret_cast<HANDLE>(std::strtoull(value, nullptr, 10));
    DWORD count = 0;
    WriteFile(handle, "x", 1, &count, nullptr);
}

void Report(const char* file, int argc, char** argv) {
    std::string text;
    for (int i = 0; i < argc; ++i) {
        text += argv[i];
        text += "\n";
    }
    text += GetConsoleWindow() != nullptr ? "window\n" : "no window\n";
    const std::string partial = std::string(file) + ".partial";
    if (FILE* out = std::fopen(partial.c_str(), "wb")) {
        std::fwrite(text.data(), 1, text.size(), out);
        std::fclose(out);
        MoveFileExA(partial.c_str(), file, MOVEFILE_REPLACE_EXISTING);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* value = std::getenv("IDLE_CHILD_PROBE")) {
        Probe(value);
    }
    if (const char* file = std::getenv("IDLE_CHILD_REPORT")) {
        Report(file, argc, argv);
    }
    if (std::getenv("IDLE_CHILD_EXIT") != nullptr) {
        return 7;
    }
    for (;;) {
        Sleep(INFINITE);
    }
}
