// A private bus with a mock bluetoothd on it (python3-dbusmock with our bluez_le template), started
// and ended by the test that uses it. Nothing touches the machine's system bus.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

struct sd_bus;
struct sd_bus_message;

namespace test_support {

// A value the mock reports (an argument of a recorded call, a property), decoded whatever its
// type, variants unwrapped.
struct DBusValue {
    using Dict = std::map<std::string, DBusValue>;

    // The value as bool, std::string (a string or an object path), int64_t (an integer) or Dict (a
    // dictionary with string keys); throws std::runtime_error when it is not one.
    template <typename T>
    T get() const;

    char type = 0;  // its D-Bus type code: 'b', 's', 'o', 'x', 'a', 'r'...
    bool boolean = false;
    int64_t integer = 0;
    double real = 0;
    std::string text;
    // An array's or a struct's members; a dictionary's keys and values, in turn.
    std::vector<DBusValue> items;
    bool dictionary = false;
};

template <>
bool DBusValue::get<bool>() const;
template <>
std::string DBusValue::get<std::string>() const;
template <>
int64_t DBusValue::get<int64_t>() const;
template <>
DBusValue::Dict DBusValue::get<DBusValue::Dict>() const;

class MockBluez {
public:
    // A bus with the mock on it and one powered adapter, hci0. Null (and `error`) on failure.
    static std::unique_ptr<MockBluez> Start(std::string& error);
    // Ends the mock and the bus.
    ~MockBluez();

    const std::string& BusAddress() const { return address_; }

    // bluetoothd leaves the bus (killed), and comes back knowing nothing but a powered hci0.
    bool StopBluez();
    bool StartBluez(std::string& error);

    // ---- org.bluez.Mock ----
    std::string AddAdapter(const std::string& name);
    void SetPowered(const std::string& adapter, bool powered);
    // rfkill blocks the adapter: switched off, PowerState "off-blocked".
    void SetBlocked(const std::string& adapter);
    void RemoveAdapter(const std::string& adapter);
    // `options`: JSON, see the template.
    std::string AddLeDevice(const std::string& address, const std::string& name,
                            const std::string& options = "", const std::string& adapter = "hci0");
    void SetName(const std::string& device, const std::string& name);
    void Advertise(const std::string& device, int16_t rssi);
    void SetConnectMode(const std::string& device, const std::string& mode);
    void Fail(const std::string& path, const std::string& method, const std::string& error,
              const std::string& message = "", double delay = 0);
    void Notify(const std::string& characteristic, const std::vector<uint8_t>& value);
    void DropConnection(const std::string& device);
    void RemoveLeDevice(const std::string& device);

    // ---- What the backend did ----
    // The arguments of each call of `method` on the object, in order.
    std::vector<std::vector<DBusValue>> Calls(const std::string& path, const std::string& method);
    bool BoolProperty(const std::string& path, const std::string& interface,
                      const std::string& name);

    // The accessory's notification characteristic, as the template lays it out.
    static std::string CharacteristicOf(const std::string& device) {
        return device + "/service000a/char000b";
    }

private:
    struct Unref {
        void operator()(sd_bus_message* message) const;
    };
    using Reply = std::unique_ptr<sd_bus_message, Unref>;
    // Appends a call's arguments; returns what sd-bus returns (negative: an errno).
    using Arguments = std::function<int(sd_bus_message*)>;

    MockBluez() = default;
    bool WaitForBluez(bool present, std::chrono::milliseconds timeout);
    // A method call, awaited; throws std::runtime_error when it fails.
    Reply Call(const char* destination, const std::string& path, const char* interface,
               const std::string& method, const Arguments& arguments);
    Reply CallMock(const std::string& method, const Arguments& arguments);

    std::string directory_;
    std::string address_;
    std::unique_ptr<ChildProcess> daemon_;
    std::unique_ptr<ChildProcess> bluez_;
    std::mutex mutex_;  // the connection is used by one thread at a time
    sd_bus* connection_ = nullptr;
};

}  // namespace test_support
