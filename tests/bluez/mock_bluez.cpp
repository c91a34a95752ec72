/*
 * Gives tests a D-Bus bus of their own with a mock BlueZ service on it, and steers that service.
 * Start writes a bus configuration to a temporary directory, launches the bus daemon, connects to
 * it, and then launches the mock and adds one adapter. The control methods pack their arguments in
 * a callback and go through CallMock to Call, which sends them over the one shared connection
 * under a mutex. Replies come back through ReadValue, which turns a message into a DBusValue tree
 * whose typed getters refuse a mismatched type. Failed bus calls surface as exceptions, while
 * startup problems are mainly reported through a null or false result and an error text.
 */
#include "tests/bluez/mock_bluez.h"

#include <stdlib.h>
#include <systemd/sd-bus.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kMockInterface[] = "org.bluez.Mock";
// Starts a program that is killed when the test process ends, however it ends: a bus daemon left
// behind would hold the test's output open, and ctest would wait for it for ever.
constexpr char kSetpriv[] = "/usr/bin/setpriv";

// A bus of our own: anyone may own and call anything on it.
const char kBusConfig[] =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// sd-bus reports failure as a negative errno, so the sign is flipped to get the text. Zero and
// positive results pass, as some calls use them for answers, such as sd_bus_message_at_end.
void Check(int result, const char* what) {
    if (result < 0) {
        throw std::runtime_error(std::string(what) + ": " + std::strerror(-result));
    }
}

// The next value of the message, whatever its type.
DBusValue ReadValue(sd_bus_message* message) {
    // Peeking leaves the read position where it is. It gives the type to dispatch on and, for a
    // container, the signature of its contents, which is needed to enter it.
    char type = 0;
    const char* contents = nullptr;
    Check(sd_bus_message_peek_type(message, &type, &contents), "peek");
    const std::string inner = contents != nullptr ? contents : "";
    DBusValue value;
    value.type = type;
    switch (type) {
        case SD_BUS_TYPE_VARIANT:
            Check(sd_bus_message_enter_container(message, type, inner.c_str()), "variant");
            // The wrapper is dropped: the result takes the type of the value inside, so a variant
            // holding a boolean reads exactly like a plain boolean.
            value = ReadValue(message);
            Check(sd_bus_message_exit_container(message), "variant");
            break;
        case SD_BUS_TYPE_ARRAY:
        case SD_BUS_TYPE_STRUCT:
            Check(sd_bus_message_enter_container(message, type, inner.c_str()), "container");
            // Decided from the signature, not the contents, so an empty a{sv} still counts as a
            // dictionary.
            value.dictionary = type == SD_BUS_TYPE_ARRAY && inner.front() == '{';
            for (;;) {
                // The 0 asks about the end of the container just entered, not of the whole
                // message.
                const int end = sd_bus_message_at_end(message, 0);
                Check(end, "container");
                if (end > 0) {
                    break;
                }
                if (value.dictionary) {
                    // Strips the braces: "{sv}" has four characters, so substr(1, 2) gives "sv",
                    // the form that entering a dictionary entry takes.
                    const std::string entry = inner.substr(1, inner.size() - 2);
                    Check(sd_bus_message_enter_container(message, SD_BUS_TYPE_DICT_ENTRY,
                                                         entry.c_str()),
                          "entry");
                    // Keys and values are stored flat, in turn: key, value, key, value. The Dict
                    // getter relies on this order.
                    value.items.push_back(ReadValue(message));
                    value.items.push_back(ReadValue(message));
                    Check(sd_bus_message_exit_container(message), "entry");
                } else {
                    value.items.push_back(ReadValue(message));
                }
            }
            Check(sd_bus_message_exit_container(message), "container");
            break;
        case SD_BUS_TYPE_BOOLEAN: {
            // sd-bus writes a D-Bus boolean as an int; a bool here would be overrun.
            int flag = 0;
            Check(sd_bus_message_read_basic(message, type, &flag), "boolean");
            value.boolean = flag != 0;
            break;
        }
        case SD_BUS_TYPE_STRING:
        case SD_BUS_TYPE_OBJECT_PATH:
        case SD_BUS_TYPE_SIGNATURE: {
            // The text belongs to the message, so it is copied into the value, which can then
            // outlive the reply.
            const char* text = nullptr;
            Check(sd_bus_message_read_basic(message, type, &text), "string");
            value.text = text != nullptr ? text : "";
            break;
        }
        case SD_BUS_TYPE_DOUBLE:
            Check(sd_bus_message_read_basic(message, type, &value.real), "double");
            break;
        default: {
            // The integers (and a file descriptor's index), widened.
            union {
                uint8_t y;
                int16_t n;
                uint16_t q;
                int32_t i;
                uint32_t u;
                int64_t x;
                uint64_t t;
            } number{};
            Check(sd_bus_message_read_basic(message, type, &number), "integer");
            // The read fills only as many bytes as the type has, so the member of that same width
            // and sign must be the one taken. The default case serves the 64-bit types.
            switch (type) {
                case SD_BUS_TYPE_BYTE:
                    value.integer = number.y;
                    break;
                case SD_BUS_TYPE_INT16:
                    value.integer = number.n;
                    break;
                case SD_BUS_TYPE_UINT16:
                    value.integer = number.q;
                    break;
                case SD_BUS_TYPE_INT32:
                case SD_BUS_TYPE_UNIX_FD:
                    value.integer = number.i;
                    break;
                case SD_BUS_TYPE_UINT32:
                    value.integer = number.u;
                    break;
                default:
                    value.integer = number.x;
                    break;
            }
            break;
        }
    }
    return value;
}

[[noreturn]] void WrongType(const DBusValue& value, const char* wanted) {
    throw std::runtime_error(std::string("a value of type '") + value.type + "' is not " + wanted);
}

}  // namespace

// The getters convert nothing: a value whose type does not match throws, so a test sees a wrong
// type instead of a default value.
template <>
bool DBusValue::get<bool>() const {
    if (type != SD_BUS_TYPE_BOOLEAN) {
        WrongType(*this, "a boolean");
    }
    return boolean;
}

template <>
std::string DBusValue::get<std::string>() const {
    // A signature is refused here, although ReadValue fills in text for it too.
    if (type != SD_BUS_TYPE_STRING && type != SD_BUS_TYPE_OBJECT_PATH) {
        WrongType(*this, "a string");
    }
    return text;
}

template <>
int64_t DBusValue::get<int64_t>() const {
    // strchr also finds the terminating zero of the list, so a type of 0 would pass without the
    // second test. A file descriptor ('h') is not in the list and is refused.
    if (std::strchr("ynqiuxt", type) == nullptr || type == 0) {
        WrongType(*this, "an integer");
    }
    return integer;
}

template <>
DBusValue::Dict DBusValue::get<DBusValue::Dict>() const {
    if (!dictionary) {
        WrongType(*this, "a dictionary");
    }
    Dict entries;
    // Takes the flat items in pairs: four items give entries from 0 and 1, then from 2 and 3. A
    // key that is neither a string nor an object path throws.
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
        entries.emplace(items[i].get<std::string>(), items[i + 1]);
    }
    return entries;
}

// Gives up one reference, which frees the message only if nobody else holds one.
void MockBluez::Unref::operator()(sd_bus_message* message) const {
    sd_bus_message_unref(message);
}

// Each early return destroys the half-built mock, and the destructor undoes just what was set up
// by then. A bus call that fails while the mock is being started throws instead of setting the
// error.
std::unique_ptr<MockBluez> MockBluez::Start(std::string& error) {
    std::unique_ptr<MockBluez> mock(new MockBluez());
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/trovalin-bluez-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        error = "mkdtemp failed";
        return nullptr;
    }
    mock->directory_ = pattern;
    std::string config = kBusConfig;
    // 8 is the length of "@SOCKET@". The socket lies in the temporary directory, so it goes away
    // with it.
    config.replace(config.find("@SOCKET@"), 8, mock->directory_ + "/bus");
    const std::string configPath = mock->directory_ + "/bus.conf";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the daemon reads it.
    std::ofstream(configPath) << config;

    // --nofork keeps the daemon in the process started here, so that stopping the child stops the
    // bus. --print-address=1 makes it write its address to standard output, where ReadLine picks
    // it up; the line also shows that the bus is up.
    mock->daemon_ = ChildProcess::Start(
        kSetpriv, {"--pdeathsig", "KILL", "--", "/usr/bin/dbus-daemon",
                   "--config-file=" + configPath, "--nofork", "--print-address=1"});
    if (!mock->daemon_ || !mock->daemon_->ReadLine(mock->address_, std::chrono::seconds(10))) {
        error = "dbus-daemon did not start (Debian package dbus)";
        return nullptr;
    }
    // Each step runs only if the one before succeeded, so the first failure reaches the single
    // check below. The address and the bus client flag must be set before the start; the flag
    // makes sd-bus register with the daemon and get a unique name.
    int result = sd_bus_new(&mock->connection_);
    if (result >= 0) {
        result = sd_bus_set_address(mock->connection_, mock->address_.c_str());
    }
    if (result >= 0) {
        result = sd_bus_set_bus_client(mock->connection_, 1);
    }
    if (result >= 0) {
        result = sd_bus_start(mock->connection_);
    }
    if (result < 0) {
        error = std::string("cannot connect to the private bus: ") + std::strerror(-result);
        return nullptr;
    }
    if (!mock->StartBluez(error)) {
        return nullptr;
    }
    return mock;
}

// Takes things down in the reverse order of Start: the connection is flushed while the daemon
// still runs, and the directory goes last, since it holds the socket and the log. Setting
// TROVALIN_KEEP_MOCK to any value keeps the directory for inspection. The error code overload
// keeps a failed removal from throwing out of the destructor.
MockBluez::~MockBluez() {
    if (connection_ != nullptr) {
        sd_bus_flush_close_unref(connection_);
    }
    bluez_.reset();
    daemon_.reset();
    if (!directory_.empty() && getenv("TROVALIN_KEEP_MOCK") == nullptr) {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
}

bool MockBluez::StartBluez(std::string& error) {
    // The template is a system-bus template: the mock finds our bus through this variable.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    // Must follow the setenv, as a child gets its environment when it starts. The variable also
    // stays set in the test process.
    bluez_ = ChildProcess::Start(
        kSetpriv, {"--pdeathsig", "KILL", "--", "/usr/bin/python3", "-m", "dbusmock", "--template",
                   TROVALIN_BLUEZ_MOCK_TEMPLATE, "-l", directory_ + "/bluez.log"});
    if (!bluez_ || !WaitForBluez(true, std::chrono::seconds(20))) {
        error =
            "the mock bluetoothd did not start (Debian packages python3-dbusmock, python3-dbus)";
        return false;
    }
    // Only possible once the name org.bluez is owned, since the call is addressed to it. A mock
    // started again begins with this adapter too.
    AddAdapter("hci0");
    return true;
}

// Kills only the mock service; the bus and our connection stay up, so StartBluez can follow.
// Waiting for the name to be released means that the bus has noticed the loss before the caller
// goes on.
bool MockBluez::StopBluez() {
    if (bluez_) {
        bluez_->Kill();
        bluez_.reset();
    }
    return WaitForBluez(false, std::chrono::seconds(10));
}

// Asks the bus daemon itself, which can answer whether or not the mock is there. The name is
// checked at least once, even with a zero timeout, and then about every 20 ms until the deadline
// has passed.
bool MockBluez::WaitForBluez(bool present, std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        Reply reply = Call(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            [](sd_bus_message* call) { return sd_bus_message_append(call, "s", "org.bluez"); });
        int owned = 0;
        Check(sd_bus_message_read(reply.get(), "b", &owned), "NameHasOwner");
        if ((owned != 0) == present) {
            return true;
        }
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

MockBluez::Reply MockBluez::Call(const char* destination, const std::string& path,
                                 const char* interface, const std::string& method,
                                 const Arguments& arguments) {
    // One connection serves every caller, and sd-bus does not allow its use from several threads
    // at once. The lock is held until the reply arrives, so a slow call delays the others.
    std::lock_guard lock(mutex_);
    sd_bus_message* call = nullptr;
    Check(sd_bus_message_new_method_call(connection_, &call, destination, path.c_str(), interface,
                                         method.c_str()),
          method.c_str());
    // Takes ownership before the arguments are added, so the message is released if that step
    // throws.
    const Reply owned(call);
    if (arguments) {
        Check(arguments(call), method.c_str());
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // The timeout is in microseconds: 10 seconds.
    const int result = sd_bus_call(connection_, call, 10'000'000, &error, &reply);
    if (result < 0) {
        // Prefers the D-Bus error's own name and message, with the errno text when there is no
        // message. The text is built before the error is freed because it copies from it.
        const std::string text =
            method + ": " + (error.name != nullptr ? error.name : "") + " " +
            (error.message != nullptr ? error.message : std::strerror(-result));
        sd_bus_error_free(&error);
        throw std::runtime_error(text);
    }
    return Reply(reply);
}

// Calls on the mock's control interface, which sits on the root object beside the BlueZ interfaces
// under test.
MockBluez::Reply MockBluez::CallMock(const std::string& method, const Arguments& arguments) {
    return Call("org.bluez", "/", kMockInterface, method, arguments);
}

std::string MockBluez::AddAdapter(const std::string& name) {
    Reply reply = CallMock("AddAdapter", [&](sd_bus_message* call) {
        return sd_bus_message_append(call, "s", name.c_str());
    });
    return ReadValue(reply.get()).text;
}

void MockBluez::SetPowered(const std::string& adapter, bool powered) {
    CallMock("SetPowered", [&](sd_bus_message* call) {
        return sd_bus_message_append(call, "sb", adapter.c_str(), static_cast<int>(powered));
    });
}

void MockBluez::SetBlocked(const std::string& adapter) {
    CallMock("SetBlocked", [&](sd_bus_message* call) {
        return sd_bus_message_append(call, "s", adapter.c_str());
    });
}

void MockBluez::RemoveAdapter(const std::string& adapter) {
    CallMock("RemoveAdapter", [&](sd_bus_message* call) {
        return sd_bus_message_append(call, "s", adapter.c_str());
    });
}

std::string MockBluez::AddLeDevice(const std::string& address, const std::string& name,
                                   const std::string& options, const std::string& adapter) {
    Reply reply = CallMock("AddLeDevice", [&](sd_bus_message* call) {
        return sd_bus_message_append(call, "ssss", adapter.c_str(), address.c_str(), name.c_str(),
                                     options.c_str());
    });
    return ReadValue(reply.get()).text;
}

void MockBluez::SetName(const std::string& device, const std::string& name) {
    CallMock("SetName", [&](sd_bus_message* call) {
        return sd_bus_message_append(call, "os", device.c_str(), name.c_str());
    });
}

void MockBluez::Advertise(const std::string& device, int16_t rssi) {
    CallMock("Advertise", [&](sd_bus_message* call) {
        return sd_bus_message_append(call, "on", device.c_str(), rssi);
    });
}

void MockBluez::SetConnectMode(const std::string& device, const std::string& mode) {
    CallMock("SetConnectMode", [&](sd_bus_message* call) {
        return sd_bus_message_append(call, "os", device.c_str(), mode.c_str());
    });
}

void MockBluez::Fail(const std::string& path, const std::string& method, const std::string& error,
                     const std::string& message, double delay) {
    CallMock("Fail", [&](sd_bus_message* call) {
        return sd_bus_message_append(call, "osssd", path.c_str(), method.c_str(), error.c_str(),
                                     message.c_str(), delay);
    });
}

void MockBluez::Notify(const std::string& characteristic, const std::vector<uint8_t>& value) {
    CallMock("Notify", [&](sd_bus_message* call) {
        // The array cannot go through the variable arguments from a vector, so it is appended
        // separately as a block of bytes. A negative result from either step makes Call throw; an
        // empty value is sent as an empty array.
        const int result = sd_bus_message_append(call, "o", characteristic.c_str());
        return result < 0 ? result
                          : sd_bus_message_append_array(call, SD_BUS_TYPE_BYTE, value.data(),
                                                        value.size());
    });
}

void MockBluez::DropConnection(const std::string& device) {
    CallMock("DropConnection", [&](sd_bus_message* call) {
        return sd_bus_message_append(call, "o", device.c_str());
    });
}

void MockBluez::RemoveLeDevice(const std::string& device) {
    CallMock("RemoveLeDevice", [&](sd_bus_message* call) {
        return sd_bus_message_append(call, "o", device.c_str());
    });
}

std::vector<std::vector<DBusValue>> MockBluez::Calls(const std::string& path,
                                                     const std::string& method) {
    // a(tav): each call's time and arguments.
    Reply reply = Call(
        "org.bluez", path, "org.freedesktop.DBus.Mock", "GetMethodCalls",
        [&](sd_bus_message* call) { return sd_bus_message_append(call, "s", method.c_str()); });
    std::vector<std::vector<DBusValue>> arguments;
    // Each item is a (time, arguments) struct: at(1) picks the arguments and the time is dropped.
    // Two calls, one with a single argument x and one with none, give {{x}, {}}. The loop keeps
    // the temporary DBusValue alive although it names only its items.
    for (const DBusValue& call : ReadValue(reply.get()).items) {
        arguments.push_back(call.items.at(1).items);
    }
    return arguments;
}

bool MockBluez::BoolProperty(const std::string& path, const std::string& interface,
                             const std::string& name) {
    Reply reply = Call(
        "org.bluez", path, "org.freedesktop.DBus.Properties", "Get", [&](sd_bus_message* call) {
            return sd_bus_message_append(call, "ss", interface.c_str(), name.c_str());
        });
    // Get answers with a variant, which ReadValue has already unwrapped, so the getter sees the
    // boolean itself. A property of another type throws.
    return ReadValue(reply.get()).get<bool>();
}

}  // namespace test_support
