// A stand-in for the SteamVR server's side of the driver interface: the driver context and the host
// interfaces a driver calls, each recording every call in order, plus the loading of a driver
// folder the way SteamVR does it (manifest, bin/<platform>/driver_<name>, HmdDriverFactory).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <openvr_driver.h>
#include "platform/dynamic_library.h"

namespace sim {

enum class CallKind {
    InterfaceRequest,  // text: the version string asked for
    Log,               // text: the line
    DeviceAdded,       // text: serial; deviceClass; driver
    PoseUpdated,       // device; pose; poseSize
    PropertyWrite,     // container; property; tag; size; bytes
    ComponentCreated,  // container; text: path; handle; scalar, scalarType, scalarUnits
    BooleanUpdate,     // handle; text: path; boolValue; timeOffset
    ScalarUpdate,      // handle; text: path; value; timeOffset
};

struct HostCall {
    CallKind kind{};
    uint64_t frame = 0;
    std::chrono::steady_clock::time_point time{};
    std::string text;
    uint32_t device = 0;
    int32_t deviceClass = 0;
    vr::ITrackedDeviceServerDriver* driver = nullptr;
    uint64_t container = 0;
    uint64_t handle = 0;
    uint32_t property = 0;
    uint32_t tag = 0;
    uint32_t size = 0;
    std::vector<uint8_t> bytes;
    bool scalar = false;
    int32_t scalarType = 0;
    int32_t scalarUnits = 0;
    bool boolValue = false;
    double value = 0.0;
    double timeOffset = 0.0;
    vr::DriverPose_t pose{};
    uint32_t poseSize = 0;

    // Property value helpers.
    std::string StringValue() const;
    int32_t Int32Value() const;
};

struct AddedDevice {
    std::string serial;
    vr::ETrackedDeviceClass deviceClass{};
    vr::ITrackedDeviceServerDriver* driver = nullptr;
};

// Implements IVRDriverContext and the host interfaces. Thread-safe: drivers log and update inputs
// from their own threads.
class DriverHost {
public:
    DriverHost();
    ~DriverHost();
    DriverHost(const DriverHost&) = delete;
    DriverHost& operator=(const DriverHost&) = delete;

    vr::IVRDriverContext* Context();

    // Makes GetGenericInterface answer null (and 105) for that version.
    void SetInterfaceMissing(const std::string& version, bool missing = true);

    // Frame numbering used in the records; the host program advances it before each RunFrame.
    void SetFrame(uint64_t frame);
    uint64_t Frame() const;

    // The container the host hands out for a device index.
    static vr::PropertyContainerHandle_t ContainerFor(uint32_t deviceIndex);

    // Called for every record as it is made, on the calling thread, outside the host's lock.
    void SetObserver(std::function<void(const HostCall&)> observer);
    // Whether records are kept for Calls() and WaitFor (the default). A host that runs for long
    // turns this off and takes each record through the observer instead.
    void SetKeepingRecords(bool keep);

    std::vector<HostCall> Calls() const;
    std::vector<HostCall> Calls(CallKind kind) const;
    std::vector<std::string> LogLines() const;
    std::vector<AddedDevice> Devices() const;
    // Handle of the input component created under that path, or 0.
    uint64_t ComponentHandle(const std::string& path) const;
    void ClearCalls();

    // Waits until the predicate holds for the records, or the timeout passes. Returns the outcome.
    bool WaitFor(const std::function<bool(const std::vector<HostCall>&)>& predicate,
                 std::chrono::milliseconds timeout) const;
    bool WaitForLog(std::string_view line, std::chrono::milliseconds timeout) const;

private:
    class ContextImpl;
    class ServerDriverHostImpl;
    class PropertiesImpl;
    class DriverLogImpl;
    class DriverInputImpl;
    struct Opaque {
        char unused = 0;
    };

    void Record(HostCall call);
    std::string PathOf(uint64_t handle) const;
    void* Interface(const char* version, vr::EVRInitError* error);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<HostCall> calls_;
    std::vector<AddedDevice> devices_;
    std::map<uint64_t, std::string> componentPaths_;
    std::set<std::string> missing_;
    uint64_t frame_ = 0;
    uint64_t nextHandle_ = 1;
    bool keepRecords_ = true;
    std::function<void(const HostCall&)> observer_;

    std::unique_ptr<ContextImpl> context_;
    std::unique_ptr<ServerDriverHostImpl> serverDriverHost_;
    std::unique_ptr<PropertiesImpl> properties_;
    std::unique_ptr<DriverLogImpl> driverLog_;
    std::unique_ptr<DriverInputImpl> driverInput_;
    Opaque settings_, driverManager_, resources_;
};

// A driver folder loaded as SteamVR loads it.
class DriverModule {
public:
    // Reads <folder>/driver.vrdrivermanifest, loads <folder>/<directory>/bin/<platform>/
    // driver_<name><suffix> and looks up HmdDriverFactory. Null with `error` set on failure.
    static std::unique_ptr<DriverModule> Load(const std::filesystem::path& folder,
                                              std::string& error);

    const std::string& Name() const { return name_; }
    const std::filesystem::path& BinaryPath() const { return binary_; }
    bool AlwaysActivate() const { return alwaysActivate_; }

    void* CallFactory(const char* interfaceName, int* returnCode) const;
    // The factory's answer for "IServerTrackedDeviceProvider_004", or null.
    vr::IServerTrackedDeviceProvider* Provider() const;
    // Unloads the library; the driver's objects are gone afterwards.
    void Unload();

private:
    using Factory = void* (*)(const char*, int*);
    std::string name_;
    std::filesystem::path binary_;
    bool alwaysActivate_ = false;
    platform::DynamicLibrary library_;
    Factory factory_ = nullptr;
};

}  // namespace sim
