// A simulated SteamVR session: the vrserver simulator's work between its command line and its
// exit code. It publishes the simulated runtime (a headset and two controllers that move), loads a
// driver folder as SteamVR does, initialises the provider, activates every device the driver adds,
// runs frames at a steady rate while a scenario plays the pistol on the simulated radio, and at the
// end deactivates, cleans up and unloads, leaving nothing behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "sim/vrserver/scenario.h"

namespace sim {

enum ExitCode {
    kExitOk = 0,
    kExitUsage = 1,         // bad command line or scenario, trace file not writable
    kExitWaitTimedOut = 2,  // the session ran, but a scenario wait was not met in time
    kExitDriverFailed = 3,  // the driver folder did not load or initialise, or no runtime
    kExitInternal = 4,      // what escaped the session or the program itself
};

struct SessionOptions {
    std::filesystem::path driverFolder;
    double rate = 90.0;                // frames per second
    std::optional<Scenario> scenario;  // none: the default motion and pistol, until stopped
    double duration = 0.0;             // more than 0: end after that many seconds
    std::filesystem::path tracePath;   // empty: no trace
    bool live = false;                 // a live status block on the terminal
    int columns = 0;                   // the terminal's width, 0 when unknown
    // The seed of the actions' random offsets within a frame; none: a new one, printed.
    std::optional<uint32_t> seed;
};

// Runs a whole session; returns the program's exit code. Ends early when
// platform::StopRequested() becomes true.
int RunSession(const SessionOptions& options);

}  // namespace sim
