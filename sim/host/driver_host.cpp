/*
 * Plays the SteamVR server's part for a driver: loads the driver library, hands it the interface
 * objects and keeps a record of what it reports. The interface objects turn the driver's calls
 * into HostCall values and pass them to DriverHost::Record, which stamps, stores and announces
 * them; tests then read copies or wait for a condition. One mutex guards the records, devices,
 * component paths and settings, and it is released before an observer runs. DriverModule finds the
 * library through its manifest, and what its factory returns may be used only until Unload.
 */
#include "sim/host/driver_host.h"

#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

namespace sim {

// OpenVR string properties are usually written with their terminator counted in the size, so one
// trailing zero is dropped: the bytes 'a', 'b', 0 give "ab". Only one is removed, and zeros
// further inside stay.
std::string HostCall::StringValue() const {
    std::string value(bytes.begin(), bytes.end());
    if (!value.empty() && value.back() == '\0') {
        value.pop_back();
    }
    return value;
}

// Fewer than four bytes give 0, which looks the same as a written 0, so check the size where that
// matters. The tag is not consulted.
int32_t HostCall::Int32Value() const {
    int32_t value = 0;
    if (bytes.size() >= sizeof(value)) {
        std::memcpy(&value, bytes.data(), sizeof(value));
    }
    return value;
}

// ---- The interfaces -----------------------------------------------------------------------------

class DriverHost::ContextImpl final : public vr::IVRDriverContext {
public:
    // The host owns this object through a unique_ptr, so the reference stays valid for as long as
    // the object exists. The other interface classes follow the same pattern.
    explicit ContextImpl(DriverHost& host) : host_(host) {}
    void* GetGenericInterface(const char* version, vr::EVRInitError* error) override {
        return host_.Interface(version, error);
    }
    vr::DriverHandle_t GetDriverHandle() override { return 1; }

private:
    DriverHost& host_;
};

class DriverHost::ServerDriverHostImpl final : public vr::IVRServerDriverHost {
public:
    explicit ServerDriverHostImpl(DriverHost& host) : host_(host) {}

    bool TrackedDeviceAdded(const char* serial, vr::ETrackedDeviceClass deviceClass,
                            vr::ITrackedDeviceServerDriver* driver) override {
        {
            // The guard ends before Record, which locks the same mutex itself. Listing the device
            // first means that whoever sees the DeviceAdded call already finds it in Devices().
            std::lock_guard lock(host_.mutex_);
            host_.devices_.push_back({serial != nullptr ? serial : "", deviceClass, driver});
        }
        HostCall call;
        call.kind = CallKind::DeviceAdded;
        call.text = serial != nullptr ? serial : "";
        call.deviceClass = deviceClass;
        call.driver = driver;
        host_.Record(std::move(call));
        // Accepting a device does not activate it; the test does that with the pointer from
        // Devices().
        return true;
    }
    void TrackedDevicePoseUpdated(uint32_t device, const vr::DriverPose_t& pose,
                                  uint32_t size) override {
        HostCall call;
        call.kind = CallKind::PoseUpdated;
        call.device = device;
        call.pose = pose;
        // The size is kept only as a reported value; the pose above is copied whole whatever it
        // says.
        call.poseSize = size;
        host_.Record(std::move(call));
    }
    void VsyncEvent(double) override {}
    void VendorSpecificEvent(uint32_t, vr::EVREventType, const vr::VREvent_Data_t&,
                             double) override {}
    bool IsExiting() override { return false; }
    bool PollNextEvent(vr::VREvent_t*, uint32_t) override { return false; }
    void GetRawTrackedDevicePoses(float, vr::TrackedDevicePose_t* poses, uint32_t count) override {
        if (poses != nullptr) {
            // An all-zero pose has its valid flag false, so the driver sees every device as
            // untracked.
            std::memset(poses, 0, sizeof(*poses) * count);
        }
    }
    void RequestRestart(const char*, const char*, const char*, const char*) override {}
    uint32_t GetFrameTimings(vr::Compositor_FrameTiming*, uint32_t) override { return 0; }
    void SetDisplayEyeToHead(uint32_t, const vr::HmdMatrix34_t&,
                             const vr::HmdMatrix34_t&) override {}
    void SetDisplayProjectionRaw(uint32_t, const vr::HmdRect2_t&, const vr::HmdRect2_t&) override {}
    void SetRecommendedRenderTargetSize(uint32_t, uint32_t, uint32_t) override {}

private:
    DriverHost& host_;
};

class DriverHost::PropertiesImpl final : public vr::IVRProperties {
public:
    explicit PropertiesImpl(DriverHost& host) : host_(host) {}

    vr::ETrackedPropertyError ReadPropertyBatch(vr::PropertyContainerHandle_t,
                                                vr::PropertyRead_t* batch,
                                                uint32_t count) override {
        for (uint32_t i = 0; batch != nullptr && i < count; ++i) {
            // Reads are neither recorded nor answered from earlier writes, so even a property the
            // driver has just written comes back as unknown.
            batch[i].eError = vr::TrackedProp_UnknownProperty;
        }
        return vr::TrackedProp_Success;
    }
    vr::ETrackedPropertyError WritePropertyBatch(vr::PropertyContainerHandle_t container,
                                                 vr::PropertyWrite_t* batch,
                                                 uint32_t count) override {
        // Each entry becomes a call of its own, in batch order: a batch of three properties gives
        // three PropertyWrite records.
        for (uint32_t i = 0; batch != nullptr && i < count; ++i) {
            HostCall call;
            call.kind = CallKind::PropertyWrite;
            call.container = container;
            call.property = batch[i].prop;
            call.tag = batch[i].unTag;
            call.size = batch[i].unBufferSize;
            // The bytes are copied because the buffer belongs to the driver and may be gone after
            // this call. With a null buffer, bytes stays empty while size keeps the number the
            // driver gave.
            if (batch[i].pvBuffer != nullptr) {
                const auto* data = static_cast<const uint8_t*>(batch[i].pvBuffer);
                call.bytes.assign(data, data + batch[i].unBufferSize);
            }
            // The runtime reports each entry's outcome in the entry itself.
            batch[i].eError = vr::TrackedProp_Success;
            host_.Record(std::move(call));
        }
        return vr::TrackedProp_Success;
    }
    const char* GetPropErrorNameFromEnum(vr::ETrackedPropertyError) override {
        return "TrackedProp_Success";
    }
    vr::PropertyContainerHandle_t TrackedDeviceToPropertyContainer(uint32_t device) override {
        return ContainerFor(device);
    }

private:
    DriverHost& host_;
};

class DriverHost::DriverLogImpl final : public vr::IVRDriverLog {
public:
    explicit DriverLogImpl(DriverHost& host) : host_(host) {}
    void Log(const char* message) override {
        HostCall call;
        call.kind = CallKind::Log;
        call.text = message != nullptr ? message : "";
        host_.Record(std::move(call));
    }

private:
    DriverHost& host_;
};

class DriverHost::DriverInputImpl final : public vr::IVRDriverInput {
public:
    explicit DriverInputImpl(DriverHost& host) : host_(host) {}

    vr::EVRInputError CreateBooleanComponent(vr::PropertyContainerHandle_t container,
                                             const char* name,
                                             vr::VRInputComponentHandle_t* handle) override {
        // Booleans have no type or units, so both are passed as 0; the scalar flag tells such a
        // record from a real scalar type of 0.
        return Create(container, name, handle, false, 0, 0);
    }
    vr::EVRInputError UpdateBooleanComponent(vr::VRInputComponentHandle_t component, bool value,
                                             double timeOffset) override {
        HostCall call;
        call.kind = CallKind::BooleanUpdate;
        call.handle = component;
        // The path is looked up here so that tests can match updates by name. An unknown handle
        // gives an empty text, and the update is still recorded and answered with success.
        call.text = host_.PathOf(component);
        call.boolValue = value;
        // Stored as a number as well, so boolean and scalar updates can be compared through the
        // same field.
        call.value = value ? 1.0 : 0.0;
        call.timeOffset = timeOffset;
        host_.Record(std::move(call));
        return vr::VRInputError_None;
    }
    vr::EVRInputError CreateScalarComponent(vr::PropertyContainerHandle_t container,
                                            const char* name, vr::VRInputComponentHandle_t* handle,
                                            vr::EVRScalarType type,
                                            vr::EVRScalarUnits units) override {
        return Create(container, name, handle, true, type, units);
    }
    vr::EVRInputError UpdateScalarComponent(vr::VRInputComponentHandle_t component, float value,
                                            double timeOffset) override {
        HostCall call;
        call.kind = CallKind::ScalarUpdate;
        call.handle = component;
        call.text = host_.PathOf(component);
        call.value = value;
        call.timeOffset = timeOffset;
        host_.Record(std::move(call));
        return vr::VRInputError_None;
    }
    vr::EVRInputError CreateHapticComponent(vr::PropertyContainerHandle_t, const char*,
                                            vr::VRInputComponentHandle_t* handle) override {
        // The handle is set even on refusal, so a driver that ignores the error does not go on
        // with an uninitialised one.
        if (handle != nullptr) {
            *handle = vr::k_ulInvalidInputComponentHandle;
        }
        return vr::VRInputError_InvalidParam;
    }
    vr::EVRInputError CreateSkeletonComponent(vr::PropertyContainerHandle_t, const char*,
                                              const char*, const char*,
                                              vr::EVRSkeletalTrackingLevel,
                                              const vr::VRBoneTransform_t*, uint32_t,
                                              vr::VRInputComponentHandle_t* handle) override {
        if (handle != nullptr) {
            *handle = vr::k_ulInvalidInputComponentHandle;
        }
        return vr::VRInputError_InvalidParam;
    }
    vr::EVRInputError UpdateSkeletonComponent(vr::VRInputComponentHandle_t,
                                              vr::EVRSkeletalMotionRange,
                                              const vr::VRBoneTransform_t*, uint32_t) override {
        return vr::VRInputError_InvalidHandle;
    }

private:
    // Shared by both component kinds. Creating the same path twice is not refused: it gives two
    // handles that map to the same text.
    vr::EVRInputError Create(vr::PropertyContainerHandle_t container, const char* name,
                             vr::VRInputComponentHandle_t* handle, bool scalar, int32_t type,
                             int32_t units) {
        HostCall call;
        call.kind = CallKind::ComponentCreated;
        call.container = container;
        call.text = name != nullptr ? name : "";
        call.scalar = scalar;
        call.scalarType = type;
        call.scalarUnits = units;
        {
            // Number and path are assigned under one lock, so components created on two threads
            // get different handles, and the path is known before the driver can send its first
            // update.
            std::lock_guard lock(host_.mutex_);
            call.handle = host_.nextHandle_++;
            host_.componentPaths_[call.handle] = call.text;
        }
        if (handle != nullptr) {
            *handle = call.handle;
        }
        host_.Record(std::move(call));
        return vr::VRInputError_None;
    }

    DriverHost& host_;
};

// ---- DriverHost ---------------------------------------------------------------------------------

DriverHost::DriverHost()
    : context_(std::make_unique<ContextImpl>(*this)),
      serverDriverHost_(std::make_unique<ServerDriverHostImpl>(*this)),
      properties_(std::make_unique<PropertiesImpl>(*this)),
      driverLog_(std::make_unique<DriverLogImpl>(*this)),
      driverInput_(std::make_unique<DriverInputImpl>(*this)) {}

// Defaulted here because the unique_ptr members can only delete the interface classes where their
// definitions are complete.
DriverHost::~DriverHost() = default;

vr::IVRDriverContext* DriverHost::Context() {
    return context_.get();
}

// Takes effect on later requests only; an interface the driver has already fetched keeps working.
// The name has to be the full version string.
void DriverHost::SetInterfaceMissing(const std::string& version, bool missing) {
    std::lock_guard lock(mutex_);
    if (missing) {
        missing_.insert(version);
    } else {
        missing_.erase(version);
    }
}

// Stamped on calls recorded from now on, including those from driver threads that do not follow
// the frame loop.
void DriverHost::SetFrame(uint64_t frame) {
    std::lock_guard lock(mutex_);
    frame_ = frame;
}

uint64_t DriverHost::Frame() const {
    std::lock_guard lock(mutex_);
    return frame_;
}

vr::PropertyContainerHandle_t DriverHost::ContainerFor(uint32_t deviceIndex) {
    return 0x100000000ull + deviceIndex;
}

// Replaces the previous observer, and an empty function turns observing off. A call already inside
// Record may still run the old one, so whatever that captured must outlive such calls.
void DriverHost::SetObserver(std::function<void(const HostCall&)> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

// Switching this off stops the list from growing but keeps what it holds. The observer still sees
// each call, while WaitFor has nothing new to look at.
void DriverHost::SetKeepingRecords(bool keep) {
    std::lock_guard lock(mutex_);
    keepRecords_ = keep;
}

void* DriverHost::Interface(const char* version, vr::EVRInitError* error) {
    std::string name = version != nullptr ? version : "";
    HostCall call;
    call.kind = CallKind::InterfaceRequest;
    call.text = name;
    bool missing;
    {
        std::lock_guard lock(mutex_);
        missing = missing_.count(name) != 0;
    }
    // The request is recorded before it is answered, so refused and unknown names show up too; a
    // null version is recorded as an empty text.
    Record(std::move(call));

    void* result = nullptr;
    if (!missing) {
        if (name == vr::IVRServerDriverHost_Version) {
            // The cast to the interface type comes before the conversion to void*, because the
            // driver casts the pointer back to exactly that type.
            result = static_cast<vr::IVRServerDriverHost*>(serverDriverHost_.get());
        } else if (name == vr::IVRProperties_Version) {
            result = static_cast<vr::IVRProperties*>(properties_.get());
        } else if (name == vr::IVRDriverLog_Version) {
            result = static_cast<vr::IVRDriverLog*>(driverLog_.get());
        } else if (name == vr::IVRDriverInput_Version) {
            result = static_cast<vr::IVRDriverInput*>(driverInput_.get());
        } else if (name == vr::IVRSettings_Version) {
            result = &settings_;
        } else if (name == vr::IVRDriverManager_Version) {
            result = &driverManager_;
        } else if (name == vr::IVRResources_Version) {
            result = &resources_;
        }
    }
    // The error follows from the result, so a name marked missing and a name the host does not
    // know look the same to the driver.
    if (error != nullptr) {
        *error = result != nullptr ? vr::VRInitError_None : vr::VRInitError_Init_InterfaceNotFound;
    }
    return result;
}

std::string DriverHost::PathOf(uint64_t handle) const {
    std::lock_guard lock(mutex_);
    auto found = componentPaths_.find(handle);
    return found != componentPaths_.end() ? found->second : std::string();
}

// The path of every recorded call, run on the thread the driver called from. A slow observer
// therefore holds up the driver.
void DriverHost::Record(HostCall call) {
    std::function<void(const HostCall&)> observer;
    {
        std::lock_guard lock(mutex_);
        // Frame and time are set under the same lock as the append, so the order of the list
        // agrees with the time stamps.
        call.frame = frame_;
        call.time = std::chrono::steady_clock::now();
        if (keepRecords_) {
            // Copied and not moved, because the observer below still needs the call.
            calls_.push_back(call);
        }
        // The observer is copied under the lock and run without it, so it may call the host's own
        // methods without deadlock. In return, calls from several threads can reach it at the same
        // time or in another order than the list.
        observer = observer_;
    }
    changed_.notify_all();
    if (observer) {
        observer(call);
    }
}

// Returns a snapshot, so the caller can go through it while the driver keeps reporting.
std::vector<HostCall> DriverHost::Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<HostCall> DriverHost::Calls(CallKind kind) const {
    std::lock_guard lock(mutex_);
    std::vector<HostCall> result;
    for (const HostCall& call : calls_) {
        if (call.kind == kind) {
            result.push_back(call);
        }
    }
    return result;
}

std::vector<std::string> DriverHost::LogLines() const {
    std::vector<std::string> lines;
    // Calls takes the lock and returns a copy, so this method must not lock as well.
    for (const HostCall& call : Calls(CallKind::Log)) {
        lines.push_back(call.text);
    }
    return lines;
}

// The entries are copies, but the device pointers in them lead into the driver library and must
// not be used once it is unloaded.
std::vector<AddedDevice> DriverHost::Devices() const {
    std::lock_guard lock(mutex_);
    return devices_;
}

// Searches by path, the reverse of PathOf. It answers 0, the invalid handle, when nothing matches;
// if a path was created twice, the first match in the map's order wins.
uint64_t DriverHost::ComponentHandle(const std::string& path) const {
    std::lock_guard lock(mutex_);
    for (const auto& [handle, name] : componentPaths_) {
        if (name == path) {
            return handle;
        }
    }
    return 0;
}

// Drops the records only. Devices, component paths and the frame number stay, so existing handles
// keep their names.
void DriverHost::ClearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

// The predicate is tested before the first wait, so records already present count, and once more
// at the timeout. It runs with the mutex held and must use the list it is given; calling a locking
// method of the host from it would deadlock.
bool DriverHost::WaitFor(const std::function<bool(const std::vector<HostCall>&)>& predicate,
                         std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return predicate(calls_); });
}

// The whole line has to match. A line logged earlier ends the wait at once, so call ClearCalls
// first when waiting for a new occurrence.
bool DriverHost::WaitForLog(std::string_view line, std::chrono::milliseconds timeout) const {
    return WaitFor(
        [&](const std::vector<HostCall>& calls) {
            for (const HostCall& call : calls) {
                if (call.kind == CallKind::Log && call.text == line) {
                    return true;
                }
            }
            return false;
        },
        timeout);
}

// ---- DriverModule -------------------------------------------------------------------------------

std::unique_ptr<DriverModule> DriverModule::Load(const std::filesystem::path& folder,
                                                 std::string& error) {
    // Each failure below fills in the error text and returns null; on success the caller's error
    // is left as it was.
    const std::filesystem::path manifestPath = folder / "driver.vrdrivermanifest";
    std::ifstream file(manifestPath);
    if (!file) {
        error = "cannot read " + manifestPath.string();
        return nullptr;
    }
    // The last argument turns exceptions off, so broken JSON comes back as a discarded value,
    // which the next test catches.
    nlohmann::json manifest = nlohmann::json::parse(file, nullptr, false);
    // The order of the tests matters: looking up "name" with [] is only sound once the value is
    // known to be an object that contains it.
    if (manifest.is_discarded() || !manifest.is_object() || !manifest.contains("name") ||
        !manifest["name"].is_string()) {
        error = manifestPath.string() + ": not a driver manifest with a \"name\"";
        return nullptr;
    }

    // Owned from here on, so the early returns below also free the half-built module.
    auto module = std::unique_ptr<DriverModule>(new DriverModule());
    module->name_ = manifest["name"].get<std::string>();
    std::string directory = manifest.value("directory", std::string());
    module->alwaysActivate_ = manifest.value("alwaysActivate", false);
    // A manifest name of trovalin_m9 gives a file name that begins with driver_trovalin_m9 and
    // ends in the platform's suffix. Without a "directory" entry the path goes straight from the
    // manifest's folder to bin; an absolute one replaces that folder.
    module->binary_ = folder / directory / "bin" / platform::kDriverBinaryFolder /
                      ("driver_" + module->name_ + platform::kSharedLibrarySuffix);

    std::string loadError;
    if (!module->library_.Open(module->binary_.string(), loadError)) {
        error = loadError;
        return nullptr;
    }
    module->factory_ = reinterpret_cast<Factory>(module->library_.Symbol("HmdDriverFactory"));
    if (module->factory_ == nullptr) {
        error = module->binary_.string() + " does not export HmdDriverFactory";
        return nullptr;
    }
    return module;
}

// After Unload the factory is null, so the answer is null instead of a jump into unmapped code.
// The return code is not written in that case.
void* DriverModule::CallFactory(const char* interfaceName, int* returnCode) const {
    return factory_ != nullptr ? factory_(interfaceName, returnCode) : nullptr;
}

// Asks the factory again on each call and takes no ownership of the result. The result is null
// when the factory does not offer this interface version.
vr::IServerTrackedDeviceProvider* DriverModule::Provider() const {
    return static_cast<vr::IServerTrackedDeviceProvider*>(
        CallFactory(vr::IServerTrackedDeviceProvider_Version, nullptr));
}

// The factory pointer is cleared before the library closes. Finish with the provider and its
// devices before calling this, because their code lies in the library.
void DriverModule::Unload() {
    factory_ = nullptr;
    library_.Close();
}

}  // namespace sim
