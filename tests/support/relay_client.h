// Which OpenVR client library the relay runs on in this run of a test program: our stand-in,
// staged beside it with the driver, or Valve's (the valve_client.* tests, which ctest runs with
// TROVALIN_RELAY_CLIENT=valve): a copy of the staged driver folder with Valve's library in place
// of ours, and for the whole run a runtime folder holding our client core, named in a path
// registry file through VR_PATHREG_OVERRIDE, which every process the test starts inherits.
// TROVALIN_RELAY_DRIVER_FOLDER, when set, names the driver folder with Valve's library in place of
// that copy: the installed release folder (the installed_release.* tests).
#pragma once

#include <string>

namespace test_support {

struct RelayClient {
    bool valve = false;
    std::string stageDir;     // the driver folder
    std::string stageBinDir;  // its bin/<platform> folder, where the relay is
    std::string Relay() const;
};

const RelayClient& CurrentRelayClient();

// The driver folders with each library, whatever this run uses (Valve's: empty without the SDK).
RelayClient OurRelayClient();
RelayClient ValveRelayClient();

// A fresh folder name under the system's temporary folder, not yet made.
std::string TemporaryFolderName(const std::string& prefix);

}  // namespace test_support
