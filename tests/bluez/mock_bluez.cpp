#include "mock_bluez.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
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

}  // namespace

std::unique_ptr<MockBluez> MockBluez::Start(std::string& error) {
    std::unique_ptr<MockBluez> mock(new MockBluez());
    char pattern[] = "/tmp/trovalin-bluez-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        error = "mkdtemp failed";
        return nullptr;
    }
    mock->directory_ = pattern;
    std::string config = kBusConfig;
    config.replace(config.find("@SOCKET@"), 8, mock->directory_ + "/bus");
    const std::string configPath = mock->directory_ + "/bus.conf";
    std::ofstream(configPath) << config;

    mock->daemon_ = ChildProcess::Start(
        kSetpriv, {"--pdeathsig", "KILL", "--", "/usr/bin/dbus-daemon",
                   "--config-file=" + configPath, "--nofork", "--print-address=1"});
    if (!mock->daemon_ || !mock->daemon_->ReadLine(mock->address_, std::chrono::seconds(10))) {
        error = "dbus-daemon did not start (Debian package dbus)";
        return nullptr;
    }
    try {
        mock->connection_ = sdbus::createSessionBusConnectionWithAddress(mock->address_);
    } catch (const sdbus::Error& e) {
        error = std::string("cannot connect to the private bus: ") + e.what();
        return nullptr;
    }
    if (!mock->StartBluez(error)) {
        return nullptr;
    }
    return mock;
}

MockBluez::~MockBluez() {
    connection_.reset();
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
    bluez_ = ChildProcess::Start(
        kSetpriv, {"--pdeathsig", "KILL", "--", "/usr/bin/python3", "-m", "dbusmock", "--template",
                   TROVALIN_BLUEZ_MOCK_TEMPLATE, "-l", directory_ + "/bluez.log"});
    if (!bluez_ || !WaitForBluez(true, std::chrono::seconds(20))) {
        error =
            "the mock bluetoothd did not start (Debian packages python3-dbusmock, python3-dbus)";
        return false;
    }
    AddAdapter("hci0");
    return true;
}

bool MockBluez::StopBluez() {
    if (bluez_) {
        bluez_->Kill();
        bluez_.reset();
    }
    return WaitForBluez(false, std::chrono::seconds(10));
}

bool MockBluez::WaitForBluez(bool present, std::chrono::milliseconds timeout) {
    auto proxy = sdbus::createProxy(*connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        bool owned = false;
        proxy->callMethod("NameHasOwner")
            .onInterface("org.freedesktop.DBus")
            .withArguments(std::string("org.bluez"))
            .storeResultsTo(owned);
        if (owned == present) {
            return true;
        }
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

sdbus::MethodReply MockBluez::CallMock(const std::string& method,
                                       const std::function<void(sdbus::MethodCall&)>& arguments) {
    auto proxy = sdbus::createProxy(*connection_, "org.bluez", "/");
    sdbus::MethodCall call = proxy->createMethodCall(kMockInterface, method);
    arguments(call);
    return proxy->callMethod(call, std::chrono::seconds(10));
}

std::string MockBluez::AddAdapter(const std::string& name) {
    sdbus::ObjectPath path;
    CallMock("AddAdapter", [&](sdbus::MethodCall& call) { call << name; }) >> path;
    return path;
}

void MockBluez::SetPowered(const std::string& adapter, bool powered) {
    CallMock("SetPowered", [&](sdbus::MethodCall& call) { call << adapter << powered; });
}

void MockBluez::RemoveAdapter(const std::string& adapter) {
    CallMock("RemoveAdapter", [&](sdbus::MethodCall& call) { call << adapter; });
}

std::string MockBluez::AddLeDevice(const std::string& address, const std::string& name,
                                   const std::string& options, const std::string& adapter) {
    sdbus::ObjectPath path;
    CallMock("AddLeDevice",
             [&](sdbus::MethodCall& call) { call << adapter << address << name << options; }) >>
        path;
    return path;
}

void MockBluez::SetName(const std::string& device, const std::string& name) {
    CallMock("SetName",
             [&](sdbus::MethodCall& call) { call << sdbus::ObjectPath(device) << name; });
}

void MockBluez::Advertise(const std::string& device, int16_t rssi) {
    CallMock("Advertise",
             [&](sdbus::MethodCall& call) { call << sdbus::ObjectPath(device) << rssi; });
}

void MockBluez::SetConnectMode(const std::string& device, const std::string& mode) {
    CallMock("SetConnectMode",
             [&](sdbus::MethodCall& call) { call << sdbus::ObjectPath(device) << mode; });
}

void MockBluez::Fail(const std::string& path, const std::string& method, const std::string& error,
                     const std::string& message, double delay) {
    CallMock("Fail", [&](sdbus::MethodCall& call) {
        call << sdbus::ObjectPath(path) << method << error << message << delay;
    });
}

void MockBluez::Notify(const std::string& characteristic, const std::vector<uint8_t>& value) {
    CallMock("Notify",
             [&](sdbus::MethodCall& call) { call << sdbus::ObjectPath(characteristic) << value; });
}

void MockBluez::DropConnection(const std::string& device) {
    CallMock("DropConnection", [&](sdbus::MethodCall& call) { call << sdbus::ObjectPath(device); });
}

void MockBluez::RemoveLeDevice(const std::string& device) {
    CallMock("RemoveLeDevice", [&](sdbus::MethodCall& call) { call << sdbus::ObjectPath(device); });
}

std::vector<std::vector<sdbus::Variant>> MockBluez::Calls(const std::string& path,
                                                          const std::string& method) {
    auto proxy = sdbus::createProxy(*connection_, "org.bluez", path);
    std::vector<sdbus::Struct<uint64_t, std::vector<sdbus::Variant>>> calls;
    proxy->callMethod("GetMethodCalls")
        .onInterface("org.freedesktop.DBus.Mock")
        .withArguments(method)
        .storeResultsTo(calls);
    std::vector<std::vector<sdbus::Variant>> arguments;
    for (const auto& call : calls) {
        arguments.push_back(std::get<1>(call));
    }
    return arguments;
}

bool MockBluez::BoolProperty(const std::string& path, const std::string& interface,
                             const std::string& name) {
    auto proxy = sdbus::createProxy(*connection_, "org.bluez", path);
    sdbus::Variant value;
    proxy->callMethod("Get")
        .onInterface("org.freedesktop.DBus.Properties")
        .withArguments(interface, name)
        .storeResultsTo(value);
    return value.get<bool>();
}

}  // namespace test_support
