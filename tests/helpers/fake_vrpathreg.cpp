// Plays SteamVR's vrpathreg for the install-driver scripts' tests. Each call appends its arguments
// as one line to $TROVALIN_FAKE_VRPATHREG_LOG ("adddriver FOLDER"), then does what vrpathreg
// does with the path registry it finds as SteamVR does ($VR_PATHREG_OVERRIDE first), unless
// $TROVALIN_FAKE_VRPATHREG_IDLE is set: then it changes nothing and still reports success.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>

#include "check/path_registry.h"

namespace {

int Run(int argc, char** argv) {
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) {
            line += ' ';
        }
        line += argv[i];
    }
    if (const char* log = std::getenv("TROVALIN_FAKE_VRPATHREG_LOG")) {
        std::ofstream(log, std::ios::app) << line << "\n";
    }
    if (std::getenv("TROVALIN_FAKE_VRPATHREG_IDLE") != nullptr) {
        return 0;
    }
    if (argc != 3) {
        std::fprintf(stderr, "fake vrpathreg: adddriver|removedriver FOLDER\n");
        return 1;
    }
    const std::string command = argv[1];
    std::string reason;
    const auto file = trovalin::check::DefaultPathRegistryFile(reason);
    trovalin::check::PathRegistry registry;
    if (file.empty() || !registry.Load(file, reason)) {
        std::fprintf(stderr, "fake vrpathreg: %s\n", reason.c_str());
        return 1;
    }
    const auto folder = trovalin::check::PathFromUtf8(argv[2]);
    if (command == "adddriver") {
        registry.Add(folder);
    } else if (command == "removedriver") {
        registry.Remove(folder);
    } else {
        std::fprintf(stderr, "fake vrpathreg: unknown command %s\n", argv[1]);
        return 1;
    }
    if (!registry.Save(reason)) {
        std::fprintf(stderr, "fake vrpathreg: %s\n", reason.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "fake vrpathreg: %s\n", error.what());
    }
    return 1;
}
