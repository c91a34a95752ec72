/*
 * Turns the text of a scenario into a list of timed actions, or into messages that name file and
 * line. ParseScenario walks the text line by line: SplitWords cuts a line into words, a Words
 * reader hands them out in order, and ParseAction picks the parser for the subject. A LineError
 * thrown on the way is caught per line, so one pass reports bad lines across the whole file. An
 * action is kept only when its line parsed, and a scenario is returned only when no line failed.
 * Small tables and switches map buttons, packets, devices and operations to names and defaults.
 */
#include "sim/vrserver/scenario.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "ble/accessory/accessory_protocol.h"
#include "platform/ascii_case.h"

namespace sim {

namespace accessory = trovalin::accessory;

namespace {

// A line that does not parse: the message says what was expected.
class LineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// ParsePistol's error text spells this number out, so the two change together.
constexpr std::size_t kMaxNotificationBytes = 512;

struct NamedOperation {
    const char* name;
    Operation operation;
};

// Read in both directions: ParsePistol looks up a name, ignoring ASCII case, and OperationName
// looks up a value.
constexpr NamedOperation kOperations[] = {
    {"EnterApartment", Operation::EnterApartment},
    {"CreateAdvertisementWatcher", Operation::CreateAdvertisementWatcher},
    {"SetScanningMode", Operation::SetScanningMode},
    {"AddReceived", Operation::AddReceived},
    {"RemoveReceived", Operation::RemoveReceived},
    {"AddStopped", Operation::AddStopped},
    {"RemoveStopped", Operation::RemoveStopped},
    {"Start", Operation::Start},
    {"Stop", Operation::Stop},
    {"LocalName", Operation::LocalName},
    {"BluetoothAddress", Operation::BluetoothAddress},
    {"FromBluetoothAddress", Operation::FromBluetoothAddress},
    {"AddConnectionStatusChanged", Operation::AddConnectionStatusChanged},
    {"RemoveConnectionStatusChanged", Operation::RemoveConnectionStatusChanged},
    {"ConnectionStatus", Operation::ConnectionStatus},
    {"Name", Operation::Name},
    {"GetGattServices", Operation::GetGattServices},
    {"ServiceUuid", Operation::ServiceUuid},
    {"GetCharacteristics", Operation::GetCharacteristics},
    {"CharacteristicUuid", Operation::CharacteristicUuid},
    {"AddValueChanged", Operation::AddValueChanged},
    {"RemoveValueChanged", Operation::RemoveValueChanged},
    {"WriteDescriptor", Operation::WriteDescriptor},
    {"CharacteristicValue", Operation::CharacteristicValue},
    {"Close", Operation::Close},
};
// Count doubles as the number of operations, so an operation added to the enum without a row here
// stops the build. Only the number of rows is compared, not whether a value appears twice.
static_assert(std::size(kOperations) == static_cast<std::size_t>(Operation::Count));

struct NamedRole {
    const char* name;
    vr::ETrackedControllerRole role;
};

// "none" maps to Invalid, a value a scenario may really ask for. Unlike operation names, roles are
// compared with exact case.
constexpr NamedRole kRoles[] = {
    {"left", vr::TrackedControllerRole_LeftHand},
    {"right", vr::TrackedControllerRole_RightHand},
    {"none", vr::TrackedControllerRole_Invalid},
    {"opt-out", vr::TrackedControllerRole_OptOut},
    {"treadmill", vr::TrackedControllerRole_Treadmill},
    {"stylus", vr::TrackedControllerRole_Stylus},
};

// The words of one line. Blanks separate words, a double-quoted word may hold blanks, and '#'
// outside quotes starts a comment.
std::vector<std::string> SplitWords(std::string_view line) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < line.size()) {
        const char c = line[at];
        // '\r' counts as a blank because LoadScenario reads in binary; otherwise the last word of
        // a line ending in CR LF would carry it.
        if (c == ' ' || c == '\t' || c == '\r') {
            ++at;
            continue;
        }
        if (c == '#') {
            break;
        }
        if (c == '"') {
            const std::size_t close = line.find('"', at + 1);
            if (close == std::string_view::npos) {
                throw LineError("expected a closing '\"' after " + std::string(line.substr(at)));
            }
            // "" gives an empty word that still counts as one, and text right after the closing
            // quote begins a new word, so "a"b is two words. There is no escape for a quote inside
            // quotes.
            words.emplace_back(line.substr(at + 1, close - at - 1));
            at = close + 1;
            continue;
        }
        std::size_t end = at;
        // A bare word also ends at '#', so trigger#x gives trigger and a comment. A quote in the
        // middle of a bare word is kept as an ordinary character.
        while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r' &&
               line[end] != '#') {
            ++end;
        }
        words.emplace_back(line.substr(at, end - at));
        at = end;
    }
    return words;
}

// Reads the words of one line in order; every Expect... names what it wants in its error.
class Words {
public:
    explicit Words(std::vector<std::string> words) : words_(std::move(words)) {}

    bool AtEnd() const { return next_ >= words_.size(); }
    // Not bounds-checked, so call it only while AtEnd is false. ParseScenario may peek at once
    // because it skips lines without words.
    const std::string& Peek() const { return words_[next_]; }

    std::string Take(const std::string& expected) {
        if (AtEnd()) {
            throw LineError("expected " + expected + ", got end of line");
        }
        return words_[next_++];
    }

    [[noreturn]] void Fail(const std::string& expected, const std::string& got) const {
        throw LineError("expected " + expected + ", got '" + got + "'");
    }

    double Number(const std::string& expected) {
        const std::string word = Take(expected);
        double value = 0.0;
        const char* first = word.data();
        const char* last = word.data() + word.size();
        // from_chars takes no leading '+', so it is skipped here; that is how the time word "+0.5"
        // reads as 0.5. The error still quotes the word as written, sign included. A lone '+'
        // leaves nothing to read and is refused.
        if (first != last && *first == '+') {
            ++first;
        }
        auto [end, error] = std::from_chars(first, last, value);
        if (error != std::errc() || end != last || first == last || !std::isfinite(value)) {
            Fail(expected, word);
        }
        return value;
    }

    double AtLeast(double minimum, bool inclusive, const std::string& expected) {
        // Number moves next_ on, so the index is kept to quote the word as it was written.
        const std::size_t at = next_;
        const double value = Number(expected);
        // inclusive decides whether the minimum itself passes: a radius of 0 does, a period of 0
        // does not, since PlacementOnPath divides by it.
        if (inclusive ? value < minimum : value <= minimum) {
            Fail(expected, words_[at]);
        }
        return value;
    }

    int Count(const std::string& expected) {
        const std::string word = Take(expected);
        int value = 0;
        auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
        // "3.5" fails because reading stops at the point, "-1" parses but is negative, and a
        // number too large for int comes back as an error.
        if (error != std::errc() || end != word.data() + word.size() || value < 0) {
            Fail(expected, word);
        }
        return value;
    }

    // Called last by actions with a fixed form, so that a surplus word is an error and not
    // silently lost.
    void ExpectEnd(const std::string& after) const {
        if (!AtEnd()) {
            throw LineError("expected nothing more after '" + after + "', got '" + Peek() + "'");
        }
    }

private:
    std::vector<std::string> words_;
    std::size_t next_ = 0;
};

bool ParseAddress(const std::string& text, uint64_t& address) {
    // "11:22:33:44:55:66", or the decimal number the driver logs.
    if (text.find(':') != std::string::npos) {
        // Six pairs of digits and five colons make 17 characters. Pair n, counted from 0, starts
        // at 3n and the colon before it is at 3n - 1.
        if (text.size() != 17) {
            return false;
        }
        uint64_t value = 0;
        for (int part = 0; part < 6; ++part) {
            const std::size_t at = static_cast<std::size_t>(part) * 3;
            if (part > 0 && text[at - 1] != ':') {
                return false;
            }
            unsigned byte = 0;
            auto [end, error] = std::from_chars(text.data() + at, text.data() + at + 2, byte, 16);
            if (error != std::errc() || end != text.data() + at + 2) {
                return false;
            }
            // The first pair ends up in the highest byte, so 11:22:33:44:55:66 becomes
            // 0x112233445566, the same as 18838586676582 in decimal form.
            value = (value << 8) | byte;
        }
        address = value;
        return address != 0;
    }
    uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // An address has 48 bits, so a decimal number above 0xFFFFFFFFFFFF is refused, and 0 is
    // refused in both forms.
    if (error != std::errc() || end != text.data() + text.size() || value == 0 ||
        value > 0xFFFFFFFFFFFFull) {
        return false;
    }
    address = value;
    return true;
}

bool ParseByte(std::string_view text, uint8_t& byte) {
    // The prefix is cut only when something follows it: "0xA" becomes "A" and gives 10, while a
    // bare "0x" is kept and fails below because reading stops at the x.
    if (text.size() > 2 && (text.substr(0, 2) == "0x" || text.substr(0, 2) == "0X")) {
        text.remove_prefix(2);
    }
    if (text.empty() || text.size() > 2) {
        return false;
    }
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (error != std::errc() || end != text.data() + text.size()) {
        return false;
    }
    byte = static_cast<uint8_t>(value);
    return true;
}

void ParsePistol(Words& words, Action& action) {
    const std::string verb = words.Take("a pistol action");
    const std::string expected =
        "a pistol action (advertise, stop-advertising, trigger, eject, load, notify, link-loss, "
        "fault)";
    if (verb == "advertise") {
        action.kind = ActionKind::PistolAdvertise;
        // Defaults go in first and the optional words replace them in order, so an address can be
        // given only after a name.
        action.name = kDefaultPistolName;
        action.address = kDefaultPistolAddress;
        if (!words.AtEnd()) {
            action.name = words.Take("a name");
        }
        if (!words.AtEnd()) {
            const std::string address = words.Take("an address");
            if (!ParseAddress(address, action.address)) {
                words.Fail("an address like 11:22:33:44:55:66", address);
            }
        }
        words.ExpectEnd("pistol advertise <name> <address>");
    } else if (verb == "stop-advertising") {
        action.kind = ActionKind::PistolStopAdvertising;
        words.ExpectEnd("pistol stop-advertising");
    } else if (verb == "trigger" || verb == "eject" || verb == "load") {
        action.kind = ActionKind::PistolNotify;
        action.button = verb == "trigger" ? Button::Fire
                        : verb == "eject" ? Button::EjectMag
                                          : Button::LoadMag;
        // The packet is filled in at parse time, so a trigger, eject or load line ends up as the
        // same kind of action as a notify line with its bytes.
        action.bytes = PacketFor(action.button);
        words.ExpectEnd("pistol " + verb);
    } else if (verb == "notify") {
        action.kind = ActionKind::PistolNotify;
        while (!words.AtEnd()) {
            const std::string word = words.Take("a byte");
            uint8_t byte = 0;
            if (!ParseByte(word, byte)) {
                words.Fail("a byte in hexadecimal (00 to FF)", word);
            }
            // Tested before the push, so 512 bytes pass and the 513th is refused.
            if (action.bytes.size() == kMaxNotificationBytes) {
                throw LineError("expected at most 512 bytes in a notification");
            }
            action.bytes.push_back(byte);
        }
        // Bytes that decode to a known packet also get its button; others, and an empty
        // notification's lack of bytes, go through the same decoder.
        action.button = ButtonFor(action.bytes);
    } else if (verb == "link-loss") {
        action.kind = ActionKind::PistolLinkLoss;
        words.ExpectEnd("pistol link-loss");
    } else if (verb == "fault") {
        action.kind = ActionKind::PistolFault;
        const std::string name = words.Take("a radio operation (GetGattServices...)");
        for (const NamedOperation& entry : kOperations) {
            if (platform::EqualIgnoringAsciiCase(name, entry.name)) {
                action.operation = entry.operation;
            }
        }
        // Count doubles as the sign that no name matched, so the field has to hold it before the
        // loop. The error then lists the names from the table, which keeps the message in step
        // with it.
        if (action.operation == Operation::Count) {
            std::string names;
            for (const NamedOperation& entry : kOperations) {
                names += names.empty() ? "" : ", ";
                names += entry.name;
            }
            words.Fail("a radio operation (" + names + ")", name);
        }
        while (!words.AtEnd()) {
            // times and skip may come in either order, and a repeated one replaces the earlier
            // value: "fault Start skip 2 times 3" sets skip to 2 and times to 3.
            const std::string keyword = words.Take("times or skip");
            if (keyword == "times") {
                action.times = words.Count("a number of calls after 'times'");
                // Count lets 0 through, which is fine for skip but not for times, hence the extra
                // test.
                if (action.times == 0) {
                    words.Fail("at least one call after 'times'", "0");
                }
            } else if (keyword == "skip") {
                action.skip = words.Count("a number of calls after 'skip'");
            } else {
                words.Fail("times or skip", keyword);
            }
        }
    } else {
        words.Fail(expected, verb);
    }
}

void ParseCoordinates(Words& words, double (&position)[3]) {
    const char* axes[] = {"x", "y", "z"};
    for (int i = 0; i < 3; ++i) {
        position[i] =
            words.Number(std::string("the ") + axes[i] + " coordinate in metres after 'at'");
    }
}

void ParseDevice(Words& words, Action& action) {
    const std::string subject = DeviceName(action.device);
    const std::string verb = words.Take("a device action (pose, path, role, disconnect, connect)");
    if (verb == "pose") {
        action.kind = ActionKind::DevicePose;
        // Starts from the home placement, not from where the device is at that moment: "left pose
        // yaw 30" puts the left controller at its home position turned by 30 degrees, and a bare
        // "pose" brings it home.
        action.placement = HomePlacement(action.device);
        while (!words.AtEnd()) {
            const std::string keyword = words.Take("at, yaw, pitch or roll");
            if (keyword == "at") {
                ParseCoordinates(words, action.placement.position);
            } else if (keyword == "yaw") {
                action.placement.yaw = words.Number("an angle in degrees after 'yaw'");
            } else if (keyword == "pitch") {
                action.placement.pitch = words.Number("an angle in degrees after 'pitch'");
            } else if (keyword == "roll") {
                action.placement.roll = words.Number("an angle in degrees after 'roll'");
            } else {
                words.Fail("at, yaw, pitch or roll", keyword);
            }
        }
    } else if (verb == "path") {
        action.kind = ActionKind::DevicePath;
        const std::string shape = words.Take("a path shape (circle, sway)");
        if (shape == "circle") {
            action.path.shape = PathShape::Circle;
        } else if (shape == "sway") {
            action.path.shape = PathShape::Sway;
        } else {
            words.Fail("a path shape (circle, sway)", shape);
        }
        const Placement home = HomePlacement(action.device);
        // The path is centred on the home position unless 'at' follows. A radius or period that is
        // not named keeps the value a new Path has.
        std::copy(std::begin(home.position), std::end(home.position), action.path.center);
        while (!words.AtEnd()) {
            const std::string keyword = words.Take("at, radius or period");
            if (keyword == "at") {
                ParseCoordinates(words, action.path.center);
            } else if (keyword == "radius") {
                action.path.radius =
                    words.AtLeast(0.0, true, "a radius in metres (0 or more) after 'radius'");
            } else if (keyword == "period") {
                action.path.period =
                    words.AtLeast(0.0, false, "a period in seconds (more than 0) after 'period'");
            } else {
                words.Fail("at, radius or period", keyword);
            }
        }
    } else if (verb == "role") {
        action.kind = ActionKind::DeviceRole;
        // Tested before the role word is read, so the headset gets this message whatever follows.
        if (action.device == SimulatedDevice::Headset) {
            throw LineError("expected left or right before 'role': the headset has no role");
        }
        const std::string expected = "a role (left, right, none, opt-out, treadmill, stylus)";
        const std::string role = words.Take(expected);
        // A flag is needed because "none" stores TrackedControllerRole_Invalid, so the role value
        // itself cannot show that nothing matched.
        bool known = false;
        for (const NamedRole& entry : kRoles) {
            if (role == entry.name) {
                action.role = entry.role;
                known = true;
            }
        }
        if (!known) {
            words.Fail(expected, role);
        }
        words.ExpectEnd(subject + " role " + role);
    } else if (verb == "disconnect") {
        action.kind = ActionKind::DeviceDisconnect;
        words.ExpectEnd(subject + " disconnect");
    } else if (verb == "connect") {
        action.kind = ActionKind::DeviceConnect;
        words.ExpectEnd(subject + " connect");
    } else {
        words.Fail("a device action (pose, path, role, disconnect, connect)", verb);
    }
}

// One line without its time. Throws LineError.
void ParseAction(Words& words, Action& action) {
    // The first word selects the parser, and each branch reads its line to the end or throws.
    const std::string expected = "pistol, headset, left, right, radio, relay, wait or end";
    const std::string subject = words.Take(expected);
    if (subject == "pistol") {
        ParsePistol(words, action);
    } else if (subject == "headset" || subject == "left" || subject == "right") {
        action.device = subject == "headset" ? SimulatedDevice::Headset
                        : subject == "left"  ? SimulatedDevice::Left
                                             : SimulatedDevice::Right;
        ParseDevice(words, action);
    } else if (subject == "radio") {
        const std::string verb = words.Take("a radio action (off, on)");
        if (verb == "off") {
            action.kind = ActionKind::RadioOff;
        } else if (verb == "on") {
            action.kind = ActionKind::RadioOn;
        } else {
            words.Fail("a radio action (off, on)", verb);
        }
        words.ExpectEnd("radio " + verb);
    } else if (subject == "relay") {
        const std::string verb = words.Take("a relay action (kill)");
        if (verb != "kill") {
            words.Fail("a relay action (kill)", verb);
        }
        action.kind = ActionKind::RelayKill;
        words.ExpectEnd("relay kill");
    } else if (subject == "wait") {
        const std::string what = words.Take("what to wait for (connected)");
        if (what != "connected") {
            words.Fail("what to wait for (connected)", what);
        }
        action.kind = ActionKind::WaitConnected;
        action.timeout = kDefaultWaitSeconds;
        if (!words.AtEnd()) {
            action.timeout =
                words.AtLeast(0.0, false, "a time-out in seconds (more than 0) after 'connected'");
        }
        words.ExpectEnd("wait connected <seconds>");
    } else if (subject == "end") {
        action.kind = ActionKind::End;
        words.ExpectEnd("end");
    } else {
        words.Fail(expected, subject);
    }
}

// The words from `first` on, as they would be written again (a word with blanks in quotes).
std::string JoinedWords(const std::vector<std::string>& words, std::size_t first) {
    std::string text;
    for (std::size_t i = first; i < words.size(); ++i) {
        if (!text.empty()) {
            text += ' ';
        }
        // These are the words SplitWords would cut apart, lose or read as a comment if they stood
        // bare, so advertise "My Pistol" keeps its quotes in the text.
        const bool quote = words[i].empty() || words[i].find_first_of(" \t#") != std::string::npos;
        text += quote ? "\"" + words[i] + "\"" : words[i];
    }
    return text;
}

std::string FormatSeconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof(text), "%g", seconds);
    return text;
}

}  // namespace

// The names are the subject words ParseAction accepts, so messages built from them read like the
// scenario line. The empty string after the switch is for a value outside the enum.
const char* DeviceName(SimulatedDevice device) {
    switch (device) {
        case SimulatedDevice::Headset:
            return "headset";
        case SimulatedDevice::Left:
            return "left";
        case SimulatedDevice::Right:
            return "right";
    }
    return "";
}

const char* ButtonName(Button button) {
    switch (button) {
        case Button::Fire:
            return "fire";
        case Button::EjectMag:
            return "eject_mag";
        case Button::LoadMag:
            return "load_mag";
        case Button::None:
            break;
    }
    return "";
}

std::vector<uint8_t> PacketFor(Button button) {
    accessory::Packet packet = accessory::Packet::Unknown;
    switch (button) {
        case Button::Fire:
            packet = accessory::Packet::Fire;
            break;
        case Button::EjectMag:
            packet = accessory::Packet::EjectMagazine;
            break;
        case Button::LoadMag:
            packet = accessory::Packet::LoadMagazine;
            break;
        case Button::None:
            break;
    }
    const std::span<const uint8_t> bytes = accessory::Bytes(packet);
    return {bytes.begin(), bytes.end()};
}

Button ButtonFor(const std::vector<uint8_t>& packet) {
    switch (accessory::Decode(packet)) {
        case accessory::Packet::Fire:
            return Button::Fire;
        case accessory::Packet::EjectMagazine:
            return Button::EjectMag;
        case accessory::Packet::LoadMagazine:
            return Button::LoadMag;
        case accessory::Packet::Unknown:
            break;
    }
    return Button::None;
}

Placement HomePlacement(SimulatedDevice device) {
    Placement placement;
    switch (device) {
        case SimulatedDevice::Headset:
            // Metres with y up: the headset is 1.6 m above the floor, and the controllers sit to
            // its left and right and in front, towards -z.
            placement.position[1] = 1.6;
            break;
        case SimulatedDevice::Left:
            placement.position[0] = -0.25;
            placement.position[1] = 1.0;
            placement.position[2] = -0.3;
            break;
        case SimulatedDevice::Right:
            placement.position[0] = 0.25;
            placement.position[1] = 1.1;
            placement.position[2] = -0.35;
            break;
    }
    return placement;
}

std::optional<Path> DefaultPath(SimulatedDevice device) {
    if (device == SimulatedDevice::Headset) {
        return std::nullopt;
    }
    Path path;
    const Placement home = HomePlacement(device);
    std::copy(std::begin(home.position), std::end(home.position), path.center);
    if (device == SimulatedDevice::Left) {
        // Periods of 5 and 4 seconds keep the two controllers out of step; they return to the same
        // pair of positions after 20 seconds.
        path.shape = PathShape::Sway;
        path.radius = 0.08;
        path.period = 5.0;
    } else {
        path.shape = PathShape::Circle;
        path.radius = 0.1;
        path.period = 4.0;
    }
    return path;
}

std::optional<Scenario> ParseScenario(std::string_view text, const std::string& fileName,
                                      std::vector<std::string>& errors) {
    Scenario scenario;
    scenario.fileName = fileName;
    // The caller's list may already hold messages, so failure is judged by whether it grew.
    const std::size_t errorsBefore = errors.size();
    double previousTime = 0.0;
    int previousLine = 0;
    int endLine = 0;
    int lineNumber = 0;
    std::size_t at = 0;
    // The <= lets an empty text through as one empty line. For the last line newline is
    // text.size(), so at ends up past it and the loop stops even when an empty line skips the
    // break at the bottom.
    while (at <= text.size()) {
        std::size_t newline = text.find('\n', at);
        if (newline == std::string_view::npos) {
            newline = text.size();
        }
        const std::string_view line = text.substr(at, newline - at);
        at = newline + 1;
        ++lineNumber;
        try {
            std::vector<std::string> split = SplitWords(line);
            if (split.empty()) {
                continue;
            }
            Action action;
            // Built before the words are moved into the reader, and from index 1 to leave out the
            // time.
            action.text = JoinedWords(split, 1);
            Words words(std::move(split));
            // Line numbers start at 1, so 0 means no end has been read. Later lines with words are
            // errors; blank and comment lines were skipped above.
            if (endLine != 0) {
                throw LineError("expected nothing after 'end' on line " + std::to_string(endLine) +
                                ", got '" + words.Peek() + "'");
            }
            action.line = lineNumber;
            const std::string timeWord = words.Peek();
            // Noted from the word itself, because Number drops the '+'. After an action at 2,
            // "+0.5" means 2.5 and "2.5" means the same; before the first action the base is 0.
            const bool relative = !timeWord.empty() && timeWord[0] == '+';
            const double time = words.AtLeast(0.0, true, "a time in seconds");
            action.time = relative ? previousTime + time : time;
            // Times may repeat but not go back, so actions stay sorted by time in file order:
            // after 3, a line at 2 is refused.
            if (action.time < previousTime) {
                throw LineError("expected a time not before " + FormatSeconds(previousTime) +
                                " (line " + std::to_string(previousLine) + "), got '" + timeWord +
                                "'");
            }
            ParseAction(words, action);
            if (action.kind == ActionKind::End) {
                endLine = lineNumber;
                scenario.hasEnd = true;
            }
            // Reached only when the line parsed, so a bad line does not shift the base for later
            // times, and an error quotes the last good line.
            previousTime = action.time;
            previousLine = lineNumber;
            scenario.actions.push_back(std::move(action));
        } catch (const LineError& error) {
            // The loop goes on after an error, so one run reports the first error of each bad
            // line.
            errors.push_back(fileName + ":" + std::to_string(lineNumber) + ": " + error.what());
        }
        if (newline == text.size()) {
            break;
        }
    }
    // One bad line discards the scenario, so a caller cannot run half a file.
    if (errors.size() != errorsBefore) {
        return std::nullopt;
    }
    return scenario;
}

std::optional<Scenario> LoadScenario(const std::filesystem::path& path,
                                     std::vector<std::string>& errors) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        errors.push_back(path.string() + ": cannot be read");
        return std::nullopt;
    }
    std::stringstream content;
    content << file.rdbuf();
    return ParseScenario(content.str(), path.string(), errors);
}

const char* OperationName(Operation operation) {
    for (const NamedOperation& entry : kOperations) {
        if (entry.operation == operation) {
            return entry.name;
        }
    }
    // Operation::Count has no row, so it ends here.
    return "";
}

}  // namespace sim
