// Scenario files for the vrserver simulator: timed actions for the virtual pistol, the simulated
// tracked devices and the relay, one per line. docs/simulator.md describes the format; in short:
//
//     # comment
//     <time> <subject> <action> [arguments]
//
// where <time> is seconds on the scenario clock ("2.5"), or "+0.5" for half a second after the
// line before. The scenario clock stands still while a `wait` line waits.
//
// A file is read whole before a session starts. Every line that does not parse is reported as
// "<file>:<line>: expected <what>, got '<token>'" and the session does not start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ble/accessory/accessory_protocol.h"
#include "openvr/openvr_types.h"
#include "sim/pistol/pistol_peripheral.h"
#include "sim/radio/sim_radio.h"

namespace sim {

// The tracked devices the simulator plays itself, at the runtime indices 0, 1 and 2.
enum class SimulatedDevice { Headset = 0, Left = 1, Right = 2 };
inline constexpr int kSimulatedDeviceCount = 3;

const char* DeviceName(SimulatedDevice device);

// Where a device is and which way it points: metres in the standing universe (+Y up, -Z
// forward), angles in degrees (yaw turns left about +Y, pitch tips the front up about +X, roll
// turns about the device's forward axis).
struct Placement {
    double position[3] = {0.0, 0.0, 0.0};
    double yaw = 0.0;
    double pitch = 0.0;
    double roll = 0.0;
};

enum class PathShape {
    Circle,  // a level circle around the centre, the device swinging gently as it goes round
    Sway,    // a figure of eight across the centre, turning and rolling with the sway
};

struct Path {
    PathShape shape = PathShape::Circle;
    double center[3] = {0.0, 0.0, 0.0};
    double radius = 0.1;  // metres
    double period = 4.0;  // seconds per round
};

// The pistol's buttons as its notifications carry them.
enum class Button { None = -1, Fire = 0, EjectMag = 1, LoadMag = 2 };
inline constexpr int kButtonCount = 3;

const char* ButtonName(Button button);  // "fire", "eject_mag", "load_mag"
// The notification the accessory sends for the button.
std::vector<uint8_t> PacketFor(Button button);
// The button a notification stands for, as the driver decodes it; None for anything else.
Button ButtonFor(const std::vector<uint8_t>& packet);

enum class ActionKind {
    PistolAdvertise,
    PistolStopAdvertising,
    PistolNotify,  // trigger, eject, load (with `button`) and raw bytes alike
    PistolLinkLoss,
    PistolFault,
    RadioOff,  // the Bluetooth stack goes away: a link that is up drops, a scan stops
    RadioOn,
    DevicePose,
    DevicePath,
    DeviceRole,
    DeviceDisconnect,
    DeviceConnect,
    RelayKill,
    WaitConnected,
    End,
};

struct Action {
    int line = 0;
    double time = 0.0;  // on the scenario clock
    std::string text;   // the line as written, without its time and comment
    ActionKind kind = ActionKind::End;

    // Pistol.
    std::string name;      // PistolAdvertise
    uint64_t address = 0;  // PistolAdvertise
    std::vector<uint8_t> bytes;
    Button button = Button::None;  // the button `bytes` stand for
    Operation operation = Operation::Count;
    int times = 1;
    int skip = 0;

    // Simulated devices.
    SimulatedDevice device = SimulatedDevice::Headset;
    Placement placement;
    Path path;
    vr::ETrackedControllerRole role = vr::TrackedControllerRole_Invalid;

    // Wait.
    double timeout = 0.0;
};

struct Scenario {
    std::string fileName;  // as given, for messages
    std::vector<Action> actions;
    bool hasEnd = false;
};

// The accessory's defaults: the name the driver looks for; the address it advertises from is the
// simulated accessory's own, kDefaultPistolAddress (sim/pistol).
inline constexpr std::string_view kDefaultPistolName = trovalin::accessory::kNameUtf8;
inline constexpr double kDefaultWaitSeconds = 30.0;

// Each device's place when a scenario does not say otherwise.
Placement HomePlacement(SimulatedDevice device);
// The path each device follows from the start of a session.
std::optional<Path> DefaultPath(SimulatedDevice device);

// Parses a whole scenario. On any error returns nothing and appends one message per bad line,
// "<fileName>:<line>: <what was expected>".
std::optional<Scenario> ParseScenario(std::string_view text, const std::string& fileName,
                                      std::vector<std::string>& errors);
// Reads and parses a file; a file that cannot be read is one error.
std::optional<Scenario> LoadScenario(const std::filesystem::path& path,
                                     std::vector<std::string>& errors);

// The radio's operation names as the fault action takes them ("GetGattServices"...).
const char* OperationName(Operation operation);

}  // namespace sim
