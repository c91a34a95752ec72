// A private bus with a mock bluetoothd on it (python3-dbusmock with our bluez_le template), started
// and ended by the test that uses it. Nothing touches the machine's system bus.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "child_process.h"

namespace test_support {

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
    std::vector<std::vector<sdbus::Variant>> Calls(const std::string& path,
                                                   const std::string& method);
    bool BoolProperty(const std::string& path, const std::string& interface,
                      const std::string& name);

    // The accessory's notification characteristic, as the template lays it out.
    static std::string CharacteristicOf(const std::string& device) {
        return device + "/service000a/char000b";
    }

private:
    MockBluez() = default;
    bool WaitForBluez(bool present, std::chrono::milliseconds timeout);
    sdbus::MethodReply CallMock(const std::string& method,
                                const std::function<void(sdbus::MethodCall&)>& arguments);

    std::string directory_;
    std::string address_;
    std::unique_ptr<ChildProcess> daemon_;
    std::unique_ptr<ChildProcess> bluez_;
    std::unique_ptr<sdbus::IConnection> connection_;
};

}  // namespace test_support
