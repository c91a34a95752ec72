// SteamVR's side of the driver boundary, compiled as SteamVR is: for MSVC's ABI (clang-cl, target
// x86_64-pc-windows-msvc) against Valve's own openvr_driver.h. Its interface objects derive from
// Valve's interfaces, so every vtable and every call it makes is laid out by an MSVC-ABI compiler,
// whatever the driver was built with. It loads a driver DLL and drives it as the server does:
// the factory, Init, the device added and activated, frames with poses put into the pose block,
// GetPose, a button through the simulated radio when one is given, Deactivate, Cleanup and
// FreeLibrary. Every call the driver makes is recorded and checked.
//
// Usage: msvc_host DRIVER_DLL [RADIO_DLL]
//   RADIO_DLL: a DLL over the simulated radio the driver is built with (msvc_host_radio.dll), for
//   a trigger pull and the magazine's eject and load; without it no button is pressed.
// Exit codes: 0 every check passed; 1 a check failed; 2 the driver could not be loaded; 3 GetPose
// did not answer the pose the device posted (the device was left at once: its object may be
// overwritten).
#include <openvr_driver.h>
#include "tests/msvc_host/converted_pose.h"
#include "tests/msvc_host/freestanding.h"

namespace host {
namespace {

// ---- What the driver did ----------------------------------------------------------------------

constexpr uint32_t kDeviceIndex = 3;
// Added to a device index to make its property container, so device 3 has container 0x1003. The
// checks use this to see that the driver asked for the container of the index it was activated
// with.
constexpr vr::PropertyContainerHandle_t kContainerBase = 0x1000;
// The record arrays are fixed because there is no heap to grow them from. Entries beyond an
// array's end are dropped, not written.
constexpr int kMaxEntries = 64;
constexpr int kTextSize = 160;

// One property as the driver wrote it. `size` is the full size the driver gave, even when `value`
// holds less, so a check can compare the length apart from the content.
struct PropertyWriteRecord {
    vr::PropertyContainerHandle_t container;
    vr::ETrackedDeviceProperty property;
    vr::PropertyTypeTag_t tag;
    uint32_t size;
    char value[kTextSize];  // the first bytes written
};

// One input component in the order of creation. PressThroughRadio finds components by their index
// in this order.
struct ComponentRecord {
    vr::PropertyContainerHandle_t container;
    char path[kTextSize];
    vr::VRInputComponentHandle_t handle;
    bool scalar;
    vr::EVRScalarType type;
    vr::EVRScalarUnits units;
};

// Booleans and scalars share this one form and one list, so the order of updates across both kinds
// is kept.
struct UpdateRecord {
    vr::VRInputComponentHandle_t handle;
    float value;  // 1 or 0 for a boolean
};

// What the interface objects below write and the steps read, guarded by `lock`. An SRW lock cannot
// be taken twice by one thread, so code that holds it must not call Unexpected, Logged,
// PosesPosted, LastPose, UpdateCount or UpdatesOf, nor a driver method that calls back into a
// recording interface.
struct Records {
    SrwLock lock{};
    char requests[kMaxEntries][kTextSize]{};
    int requestCount = 0;
    char logLines[kMaxEntries * 2][kTextSize]{};
    // Goes on counting when the array is full, unlike the other array counts, so a reader must
    // also check the array's size.
    int logCount = 0;
    char serial[kTextSize]{};
    vr::ETrackedDeviceClass deviceClass = vr::TrackedDeviceClass_Invalid;
    vr::ITrackedDeviceServerDriver* device = nullptr;
    int devicesAdded = 0;
    PropertyWriteRecord writes[kMaxEntries]{};
    int writeCount = 0;
    ComponentRecord components[kMaxEntries]{};
    int componentCount = 0;
    UpdateRecord updates[kMaxEntries * 4]{};
    int updateCount = 0;
    vr::DriverPose_t lastPose{};
    uint32_t lastPoseDevice = 0;
    uint32_t lastPoseSize = 0;
    int posesPosted = 0;
    char unexpected[kMaxEntries][kTextSize]{};
    int unexpectedCount = 0;
};

// With no C runtime to run constructors at start-up, the globals here and below need initial
// values the compiler can work out itself.
Records records;
int failures = 0;

// Prints the result and counts a failure without ending the run, so one run shows as many results
// as it can. It takes no lock of its own, which lets Run call it while holding the one in
// `records`.
void Check(bool condition, const char* what) {
    if (condition) {
        Line() << "ok: " << what;
    } else {
        Line() << "FAILED: " << what;
        ++failures;
    }
}

// Notes a call this host does not expect from the driver. The name is only stored here; Finish
// prints it and turns a passing exit code into 1. The count stops at the array's size, so Finish
// can loop up to it without another bound.
void Unexpected(const char* call) {
    Locked locked(records.lock);
    if (records.unexpectedCount < kMaxEntries) {
        CopyText(records.unexpected[records.unexpectedCount++], kTextSize, call);
    }
}

// Compares whole lines, not parts. Log has already taken off the line end, and a message longer
// than 159 characters was cut to that length before it got here.
bool Logged(const char* line) {
    Locked locked(records.lock);
    for (int i = 0; i < records.logCount && i < kMaxEntries * 2; ++i) {
        if (Same(records.logLines[i], line)) {
            return true;
        }
    }
    return false;
}

// ---- The server's interfaces -------------------------------------------------------------------

class ServerHost final : public vr::IVRServerDriverHost {
public:
    // Keeps the device pointer without owning it; the object stays the driver's. Nothing is
    // activated from inside this call: Run does that after Init has returned. A second device
    // would replace the first here, but `devicesAdded` would then be 2 and fail Run's check.
    bool TrackedDeviceAdded(const char* pchDeviceSerialNumber, vr::ETrackedDeviceClass eDeviceClass,
                            vr::ITrackedDeviceServerDriver* pDriver) override {
        Locked locked(records.lock);
        CopyText(records.serial, kTextSize, pchDeviceSerialNumber);
        records.deviceClass = eDeviceClass;
        records.device = pDriver;
        ++records.devicesAdded;
        return true;
    }
    void TrackedDevicePoseUpdated(uint32_t unWhichDevice, const vr::DriverPose_t& newPose,
                                  uint32_t unPoseStructSize) override {
        Locked locked(records.lock);
        records.lastPoseDevice = unWhichDevice;
        records.lastPoseSize = unPoseStructSize;
        // The pose is copied because the driver's reference need not outlive the call. The copy
        // uses this host's own struct size; the size the driver passed is kept beside it for Run
        // to compare.
        memcpy(&records.lastPose, &newPose, sizeof(newPose));
        ++records.posesPosted;
    }
    // The methods that report through Unexpected have no place in this session, so a driver that
    // calls one fails the run even when the other checks pass.
    void VsyncEvent(double) override { Unexpected("VsyncEvent"); }
    void VendorSpecificEvent(uint32_t, vr::EVREventType, const vr::VREvent_Data_t&,
                             double) override {
        Unexpected("VendorSpecificEvent");
    }
    // This question and the next one are answered with a plain no and are not held against the
    // driver.
    bool IsExiting() override { return false; }
    bool PollNextEvent(vr::VREvent_t*, uint32_t) override { return false; }
    void GetRawTrackedDevicePoses(float, vr::TrackedDevicePose_t*, uint32_t) override {
        Unexpected("GetRawTrackedDevicePoses");
    }
    void RequestRestart(const char*, const char*, const char*, const char*) override {
        Unexpected("RequestRestart");
    }
    uint32_t GetFrameTimings(vr::Compositor_FrameTiming*, uint32_t) override {
        Unexpected("GetFrameTimings");
        return 0;
    }
    void SetDisplayEyeToHead(uint32_t, const vr::HmdMatrix34_t&,
                             const vr::HmdMatrix34_t&) override {
        Unexpected("SetDisplayEyeToHead");
    }
    void SetDisplayProjectionRaw(uint32_t, const vr::HmdRect2_t&, const vr::HmdRect2_t&) override {
        Unexpected("SetDisplayProjectionRaw");
    }
    void SetRecommendedRenderTargetSize(uint32_t, uint32_t, uint32_t) override {
        Unexpected("SetRecommendedRenderTargetSize");
    }
};

class Properties final : public vr::IVRProperties {
public:
    // The batch as a whole succeeds while its entries carry the error, so a driver has to look at
    // `eError` to learn that this host holds no value for it.
    vr::ETrackedPropertyError ReadPropertyBatch(vr::PropertyContainerHandle_t,
                                                vr::PropertyRead_t* pBatch,
                                                uint32_t unBatchEntryCount) override {
        for (uint32_t i = 0; i < unBatchEntryCount; ++i) {
            pBatch[i].eError = vr::TrackedProp_ValueNotProvidedByDevice;
            pBatch[i].unRequiredBufferSize = 0;
        }
        return vr::TrackedProp_Success;
    }
    // Stores the writes in order and accepts each one. An entry that finds the array full still
    // gets a success, but it is not recorded.
    vr::ETrackedPropertyError WritePropertyBatch(vr::PropertyContainerHandle_t ulContainerHandle,
                                                 vr::PropertyWrite_t* pBatch,
                                                 uint32_t unBatchEntryCount) override {
        Locked locked(records.lock);
        for (uint32_t i = 0; i < unBatchEntryCount; ++i) {
            pBatch[i].eError = vr::TrackedProp_Success;
            if (records.writeCount == kMaxEntries) {
                continue;
            }
            PropertyWriteRecord& write = records.writes[records.writeCount++];
            write.container = ulContainerHandle;
            write.property = pBatch[i].prop;
            write.tag = pBatch[i].unTag;
            write.size = pBatch[i].unBufferSize;
            // One byte is left for the end mark. The 55-character profile path arrives as 56 bytes
            // with its own end and is kept whole; a value of 200 bytes would keep 159, with the
            // zero at index 159.
            const uint32_t kept = write.size < kTextSize - 1 ? write.size : kTextSize - 1;
            // A write without a buffer leaves the bytes before the end mark as they were, which is
            // zero, since a slot is filled once.
            if (pBatch[i].pvBuffer != nullptr) {
                memcpy(write.value, pBatch[i].pvBuffer, kept);
            }
            write.value[kept] = '\0';
        }
        return vr::TrackedProp_Success;
    }
    const char* GetPropErrorNameFromEnum(vr::ETrackedPropertyError) override {
        return "TrackedProp_Error";
    }
    // The reverse of this sum is not needed: the checks add the expected index to the same base
    // and compare.
    vr::PropertyContainerHandle_t TrackedDeviceToPropertyContainer(
        vr::TrackedDeviceIndex_t nDevice) override {
        return kContainerBase + nDevice;
    }
};

class DriverInput final : public vr::IVRDriverInput {
public:
    // A boolean has no scalar type or units, so fixed ones fill the record. The `scalar` flag
    // tells the two kinds apart.
    vr::EVRInputError CreateBooleanComponent(vr::PropertyContainerHandle_t ulContainer,
                                             const char* pchName,
                                             vr::VRInputComponentHandle_t* pHandle) override {
        return Add(ulContainer, pchName, pHandle, false, vr::VRScalarType_Absolute,
                   vr::VRScalarUnits_NormalizedOneSided);
    }
    // The time offset is ignored; the value becomes 1 or 0 so that a click and the fire value can
    // be checked by the same code.
    vr::EVRInputError UpdateBooleanComponent(vr::VRInputComponentHandle_t ulComponent,
                                             bool bNewValue, double) override {
        return Update(ulComponent, bNewValue ? 1.0f : 0.0f);
    }
    vr::EVRInputError CreateScalarComponent(vr::PropertyContainerHandle_t ulContainer,
                                            const char* pchName,
                                            vr::VRInputComponentHandle_t* pHandle,
                                            vr::EVRScalarType eType,
                                            vr::EVRScalarUnits eUnits) override {
        return Add(ulContainer, pchName, pHandle, true, eType, eUnits);
    }
    vr::EVRInputError UpdateScalarComponent(vr::VRInputComponentHandle_t ulComponent,
                                            float fNewValue, double) override {
        return Update(ulComponent, fNewValue);
    }
    // The driver is expected to create four inputs and no haptics or skeleton. These methods
    // therefore refuse the call and report it as well.
    vr::EVRInputError CreateHapticComponent(vr::PropertyContainerHandle_t, const char*,
                                            vr::VRInputComponentHandle_t*) override {
        Unexpected("CreateHapticComponent");
        return vr::VRInputError_InvalidParam;
    }
    vr::EVRInputError CreateSkeletonComponent(vr::PropertyContainerHandle_t, const char*,
                                              const char*, const char*,
                                              vr::EVRSkeletalTrackingLevel,
                                              const vr::VRBoneTransform_t*, uint32_t,
                                              vr::VRInputComponentHandle_t*) override {
        Unexpected("CreateSkeletonComponent");
        return vr::VRInputError_InvalidParam;
    }
    vr::EVRInputError UpdateSkeletonComponent(vr::VRInputComponentHandle_t,
                                              vr::EVRSkeletalMotionRange,
                                              const vr::VRBoneTransform_t*, uint32_t) override {
        Unexpected("UpdateSkeletonComponent");
        return vr::VRInputError_InvalidParam;
    }

private:
    // Shared by both kinds of component. It fails when the array is full or when there is nowhere
    // to put the handle, and leaves the records as they were in both cases.
    static vr::EVRInputError Add(vr::PropertyContainerHandle_t container, const char* path,
                                 vr::VRInputComponentHandle_t* handle, bool scalar,
                                 vr::EVRScalarType type, vr::EVRScalarUnits units) {
        Locked locked(records.lock);
        if (records.componentCount == kMaxEntries || handle == nullptr) {
            return vr::VRInputError_InvalidParam;
        }
        ComponentRecord& component = records.components[records.componentCount];
        component.container = container;
        CopyText(component.path, kTextSize, path);
        // Handles are the index plus 0x100, so the first four components get 0x100 to 0x103. This
        // keeps them apart from zero, which OpenVR uses for an invalid component.
        component.handle =
            0x100 + static_cast<vr::VRInputComponentHandle_t>(records.componentCount);
        component.scalar = scalar;
        component.type = type;
        component.units = units;
        *handle = component.handle;
        ++records.componentCount;
        return vr::VRInputError_None;
    }
    // A handle is not checked against the created components. An unknown one is recorded too, and
    // UpdatesOf skips it because it matches no component. Once 256 updates are stored, further
    // ones are accepted but not kept.
    static vr::EVRInputError Update(vr::VRInputComponentHandle_t handle, float value) {
        Locked locked(records.lock);
        if (records.updateCount < kMaxEntries * 4) {
            records.updates[records.updateCount++] = {handle, value};
        }
        return vr::VRInputError_None;
    }
};

class DriverLog final : public vr::IVRDriverLog {
public:
    void Log(const char* pchLogMessage) override {
        Locked locked(records.lock);
        if (records.logCount < kMaxEntries * 2) {
            char* line = records.logLines[records.logCount];
            CopyText(line, kTextSize, pchLogMessage);
            // A line comes with or without its line end.
            size_t length = Length(line);
            // The loop takes off any run of line ends, so "text\r\n" and "text" are stored alike
            // and Logged can compare exactly.
            while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) {
                line[--length] = '\0';
            }
        }
        ++records.logCount;
    }
};

// A server with no settings at all. Writes are accepted and forgotten, so a value that was set
// still reads as unset afterwards. The section and key names are not looked at.
class Settings final : public vr::IVRSettings {
public:
    const char* GetSettingsErrorNameFromEnum(vr::EVRSettingsError) override {
        return "VRSettingsError";
    }
    void SetBool(const char*, const char*, bool, vr::EVRSettingsError* peError) override {
        Answer(peError);
    }
    void SetInt32(const char*, const char*, int32_t, vr::EVRSettingsError* peError) override {
        Answer(peError);
    }
    void SetFloat(const char*, const char*, float, vr::EVRSettingsError* peError) override {
        Answer(peError);
    }
    void SetString(const char*, const char*, const char*, vr::EVRSettingsError* peError) override {
        Answer(peError);
    }
    bool GetBool(const char*, const char*, vr::EVRSettingsError* peError) override {
        Unset(peError);
        return false;
    }
    int32_t GetInt32(const char*, const char*, vr::EVRSettingsError* peError) override {
        Unset(peError);
        return 0;
    }
    float GetFloat(const char*, const char*, vr::EVRSettingsError* peError) override {
        Unset(peError);
        return 0.0f;
    }
    void GetString(const char*, const char*, char* pchValue, uint32_t unValueLen,
                   vr::EVRSettingsError* peError) override {
        // The text is emptied before the error is given, so a caller that ignores the error still
        // reads an ended string.
        if (pchValue != nullptr && unValueLen > 0) {
            pchValue[0] = '\0';
        }
        Unset(peError);
    }
    void RemoveSection(const char*, vr::EVRSettingsError* peError) override { Answer(peError); }
    void RemoveKeyInSection(const char*, const char*, vr::EVRSettingsError* peError) override {
        Answer(peError);
    }

private:
    // The error pointer is optional in these calls, so a null one is skipped here and in Unset.
    static void Answer(vr::EVRSettingsError* error) {
        if (error != nullptr) {
            *error = vr::VRSettingsError_None;
        }
    }
    static void Unset(vr::EVRSettingsError* error) {
        if (error != nullptr) {
            *error = vr::VRSettingsError_UnsetSettingHasNoDefault;
        }
    }
};

class DriverManager final : public vr::IVRDriverManager {
public:
    uint32_t GetDriverCount() const override { return 1; }
    // The answer is the size the name needs with its end, 12 bytes, whatever buffer was given. A
    // caller can ask with a null buffer first and come back with one that is large enough; a
    // shorter one gets the name cut but ended.
    uint32_t GetDriverName(vr::DriverId_t, char* pchValue, uint32_t unBufferSize) override {
        static const char kName[] = "trovalin_m9";
        if (pchValue != nullptr && unBufferSize > 0) {
            CopyText(pchValue, unBufferSize, kName);
        }
        return sizeof(kName);
    }
    vr::DriverHandle_t GetDriverHandle(const char*) override { return 1; }
    bool IsEnabled(vr::DriverId_t) const override { return true; }
};

// This host has no resources: both calls answer a size of 0, and a path buffer is left as an empty
// string.
class Resources final : public vr::IVRResources {
public:
    uint32_t LoadSharedResource(const char*, char*, uint32_t) override { return 0; }
    uint32_t GetResourceFullPath(const char*, const char*, char* pchPathBuffer,
                                 uint32_t unBufferLen) override {
        if (pchPathBuffer != nullptr && unBufferLen > 0) {
            pchPathBuffer[0] = '\0';
        }
        return 0;
    }
};

// One object for each interface, living as long as the process, since the driver may hold on to
// the pointers it is given.
ServerHost serverHost;
Properties properties;
DriverInput driverInput;
DriverLog driverLog;
Settings settings;
DriverManager driverManager;
Resources resources;

// The interface of that version, or null when the server has none.
void* FindInterface(const char* version) {
    // The match is on the full version string, so another version of the same interface is not
    // found. The cast to the interface type comes before the change to void*, because the driver
    // turns the pointer back into that type and calls through its vtable.
    if (Same(version, vr::IVRServerDriverHost_Version)) {
        return static_cast<vr::IVRServerDriverHost*>(&serverHost);
    }
    if (Same(version, vr::IVRProperties_Version)) {
        return static_cast<vr::IVRProperties*>(&properties);
    }
    if (Same(version, vr::IVRDriverInput_Version)) {
        return static_cast<vr::IVRDriverInput*>(&driverInput);
    }
    if (Same(version, vr::IVRDriverLog_Version)) {
        return static_cast<vr::IVRDriverLog*>(&driverLog);
    }
    if (Same(version, vr::IVRSettings_Version)) {
        return static_cast<vr::IVRSettings*>(&settings);
    }
    if (Same(version, vr::IVRDriverManager_Version)) {
        return static_cast<vr::IVRDriverManager*>(&driverManager);
    }
    if (Same(version, vr::IVRResources_Version)) {
        return static_cast<vr::IVRResources*>(&resources);
    }
    return nullptr;
}

// The driver's way to the interfaces above. Init receives this object, and the driver then asks it
// for each interface by version.
class Context final : public vr::IVRDriverContext {
public:
    void* GetGenericInterface(const char* pchInterfaceVersion, vr::EVRInitError* peError) override {
        {
            // The request is recorded before the lookup, so one that finds nothing is still
            // listed. The lock is held for the recording alone.
            Locked locked(records.lock);
            if (records.requestCount < kMaxEntries) {
                CopyText(records.requests[records.requestCount++], kTextSize, pchInterfaceVersion);
            }
        }
        void* found = FindInterface(pchInterfaceVersion);
        if (peError != nullptr) {
            *peError =
                found != nullptr ? vr::VRInitError_None : vr::VRInitError_Init_InterfaceNotFound;
        }
        return found;
    }
    vr::DriverHandle_t GetDriverHandle() override { return 1; }
};

Context context;

// ---- Steps -------------------------------------------------------------------------------------

using Factory = void* (*)(const char*, int*);

// The command line's arguments after the program's own name, split at spaces outside quotes.
int Arguments(wchar_t* (&arguments)[4]) {
    // Works in place on the process's own command line: each end of an argument is overwritten
    // with a zero, and the pointers handed back point into that text. For msvc_host "a b.dll"
    // c.dll, the count goes from -1 to 0 for the program, then to 2, with a b.dll and c.dll as the
    // arguments.
    wchar_t* text = GetCommandLineW();
    int count = -1;  // the program's own name first
    // Stopping at four keeps the index within the array. Run accepts two at most, so a longer line
    // is refused whatever follows.
    while (*text != L'\0' && count < 4) {
        while (*text == L' ' || *text == L'\t') {
            ++text;
        }
        if (*text == L'\0') {
            break;
        }
        // A quote counts only as the first character of an argument. It is skipped here, and the
        // closing one is overwritten with the end mark.
        bool quoted = *text == L'"';
        if (quoted) {
            ++text;
        }
        wchar_t* start = text;
        while (*text != L'\0' && (quoted ? *text != L'"' : (*text != L' ' && *text != L'\t'))) {
            ++text;
        }
        // Must be read before the zero is written: afterwards the end of the line and the end of
        // an argument look the same, and stepping on from the real end would leave the text.
        const bool more = *text != L'\0';
        *text = L'\0';
        if (count >= 0) {
            arguments[count] = start;
        }
        ++count;
        if (more) {
            ++text;
        }
    }
    // An empty command line leaves the count at -1, which is reported as no arguments.
    return count < 0 ? 0 : count;
}

// Builds what the relay would have received from the tracking system, in the relay's own struct.
// The fields not set here stay zero from the memset.
vr::TrackedDevicePose_t RelayedPose() {
    vr::TrackedDevicePose_t pose;
    memset(&pose, 0, sizeof(pose));
    memcpy(pose.mDeviceToAbsoluteTracking.m, host_pose::kMatrix, sizeof(host_pose::kMatrix));
    memcpy(pose.vVelocity.v, host_pose::kVelocity, sizeof(host_pose::kVelocity));
    memcpy(pose.vAngularVelocity.v, host_pose::kAngularVelocity,
           sizeof(host_pose::kAngularVelocity));
    pose.eTrackingResult = vr::TrackingResult_Running_OK;
    pose.bPoseIsValid = true;
    pose.bDeviceIsConnected = true;
    return pose;
}

// Both comparisons are false for a NaN, so a pose with one in it does not pass. The tolerance
// leaves room for rounding in double arithmetic, not for a result rounded to float.
bool Near(double value, double expected) {
    const double difference = value - expected;
    return difference < 1e-9 && difference > -1e-9;
}

// The relayed pose as the device must publish it, velocities unchanged.
bool IsConverted(const vr::DriverPose_t& pose) {
    using namespace host_pose;
    // The relayed pose sits at (1, 2, 3), and the device adds 0.25 m along its own +Z, which
    // points along world +X: hence (1.25, 2, 3). The rotation comes to about (0.683, -0.183,
    // 0.683, 0.183) as w, x, y, z.
    const double expected[] = {
        kRotation[0],
        kRotation[1],
        kRotation[2],
        kRotation[3],
        kPosition[0],
        kPosition[1],
        kPosition[2],
        kVelocity[0],
        kVelocity[1],
        kVelocity[2],
        kAngularVelocity[0],
        kAngularVelocity[1],
        kAngularVelocity[2],
        1.0,
        1.0,  // the world and head rotations' w
    };
    // In the same order as `expected`; the two lists are compared index by index, so a change to
    // one needs the same change in the other.
    const double actual[] = {
        pose.qRotation.w,
        pose.qRotation.x,
        pose.qRotation.y,
        pose.qRotation.z,
        pose.vecPosition[0],
        pose.vecPosition[1],
        pose.vecPosition[2],
        pose.vecVelocity[0],
        pose.vecVelocity[1],
        pose.vecVelocity[2],
        pose.vecAngularVelocity[0],
        pose.vecAngularVelocity[1],
        pose.vecAngularVelocity[2],
        pose.qWorldFromDriverRotation.w,
        pose.qDriverFromHeadRotation.w,
    };
    // Catches a value added to one list and not to the other.
    static_assert(sizeof(expected) == sizeof(actual));
    bool near =
        pose.poseIsValid && pose.deviceIsConnected && pose.result == vr::TrackingResult_Running_OK;
    for (size_t i = 0; i < sizeof(expected) / sizeof(expected[0]); ++i) {
        near = near && Near(actual[i], expected[i]);
    }
    return near;
}

// Shows the parts of a pose that tell a wrong conversion from a garbled answer: the valid flag,
// the rotation with w first, and the position.
void PrintPose(const char* name, const vr::DriverPose_t& pose) {
    Line() << name << ": valid " << static_cast<int>(pose.poseIsValid) << ", q ("
           << pose.qRotation.w << ", " << pose.qRotation.x << ", " << pose.qRotation.y << ", "
           << pose.qRotation.z << "), at (" << pose.vecPosition[0] << ", " << pose.vecPosition[1]
           << ", " << pose.vecPosition[2] << ")";
}

// Puts the pose into the block under its lock, as the relay does.
bool WritePoseBlock(const vr::TrackedDevicePose_t& pose) {
    // The driver made the block at activation; this opens the same one.
    Handle mapping = CreateFileMappingW(kInvalidHandle, nullptr, kPageReadWrite, 0, 1024,
                                        L"Vavizu_ZaderiVuzevi");
    // CreateFileMappingW opens the existing block when one of that name exists, and answers null
    // only on failure.
    if (mapping == nullptr) {
        Line() << "the pose block cannot be opened: error " << GetLastError();
        return false;
    }
    auto* block =
        static_cast<volatile char*>(MapViewOfFile(mapping, kFileMapAllAccess, 0, 0, 1024));
    if (block == nullptr) {
        CloseHandle(mapping);
        return false;
    }
    // Byte 0 is the lock. The exchange writes 1 and gives back the old value: 0 means the lock was
    // free and is now held here, 1 means another holder has it, so this waits a millisecond and
    // tries again.
    while (__atomic_exchange_n(block, 1, __ATOMIC_SEQ_CST) != 0) {
        Sleep(1);
    }
    // The pose starts at byte 4, after the lock byte and three bytes this code leaves alone.
    memcpy(const_cast<char*>(block) + 4, &pose, sizeof(pose));
    // The release order makes the pose bytes visible before the lock reads as free, so a reader
    // that then takes the lock sees the whole pose.
    __atomic_store_n(block, 0, __ATOMIC_RELEASE);
    // This drops only the host's view and handle. The block and the pose in it live on as long as
    // the driver keeps its own handle or view open.
    UnmapViewOfFile(const_cast<char*>(block));
    CloseHandle(mapping);
    return true;
}

int PosesPosted() {
    Locked locked(records.lock);
    return records.posesPosted;
}

// A copy made under the lock, so the caller has one whole pose even if another is posted
// meanwhile.
vr::DriverPose_t LastPose() {
    Locked locked(records.lock);
    return records.lastPose;
}

// Runs frames, a millisecond apart, until `done` holds or `frames` have run.
template <typename Done>
bool RunFrames(vr::IServerTrackedDeviceProvider& provider, int frames, Done done) {
    // The condition is tested after a frame and before the pause, so at least one frame runs and a
    // result is seen in the frame that brought it. A count of 1000 therefore gives the driver a
    // second or more. False means that the frames ran out.
    for (int i = 0; i < frames; ++i) {
        provider.RunFrame();
        if (done()) {
            return true;
        }
        Sleep(1);
    }
    return false;
}

// The component updates since `from` for `handle`, as 1/0 values in order, into `values`.
int UpdatesOf(vr::VRInputComponentHandle_t handle, int from, float (&values)[8]) {
    // `from` is an index taken from UpdateCount before the action under test; starting there keeps
    // earlier updates out. At most eight values are returned, which is enough to tell a clean
    // pulse of two from anything longer.
    Locked locked(records.lock);
    int count = 0;
    for (int i = from; i < records.updateCount && count < 8; ++i) {
        if (records.updates[i].handle == handle) {
            values[count++] = records.updates[i].value;
        }
    }
    return count;
}

int UpdateCount() {
    Locked locked(records.lock);
    return records.updateCount;
}

// One packet from the accessory, through the simulated radio: the button's components go to 1
// on a frame and back to 0 after the pulse.
void PressThroughRadio(vr::IServerTrackedDeviceProvider& provider, int (*send)(int), int packet,
                       const char* name, const int* components, int componentCount) {
    // Taken before the packet is sent, so that an update the packet causes at once is not missed.
    const int from = UpdateCount();
    if (send(packet) == 0) {
        Check(false, name);
        return;
    }
    // Waits until every listed component has at least two updates, the press and the release.
    // Whether they are the right ones is judged below, so a wrong value fails at once instead of
    // using up the 2000 frames.
    bool pulsed = RunFrames(provider, 2000, [&] {
        for (int c = 0; c < componentCount; ++c) {
            float values[8];
            if (UpdatesOf(records.components[components[c]].handle, from, values) < 2) {
                return false;
            }
        }
        return true;
    });
    // Skipped when the wait ran out, which leaves `pulsed` false.
    for (int c = 0; pulsed && c < componentCount; ++c) {
        float values[8];
        const int count = UpdatesOf(records.components[components[c]].handle, from, values);
        // Exactly 1 and then 0. For a trigger pull, the updates may come as 0x100 to 1, 0x101 to
        // 1, 0x100 to 0, 0x101 to 0; sorted by handle, both components read 1, 0. A repeated press
        // such as 1, 1, 0 fails.
        pulsed = count == 2 && values[0] == 1.0f && values[1] == 0.0f;
    }
    Check(pulsed, name);
}

// The one way out once the driver's factory has been found. It adds the unexpected calls and the
// failed checks to the given code, prints the verdict and ends the process.
[[noreturn]] void Finish(int code) {
    {
        Locked locked(records.lock);
        for (int i = 0; i < records.unexpectedCount; ++i) {
            Line() << "FAILED: the driver called " << records.unexpected[i];
            // Only a 0 becomes 1. A code that already says more, such as 3 for GetPose, is kept.
            code = code == 0 ? 1 : code;
        }
    }
    if (code == 0 && failures != 0) {
        code = 1;
    }
    Line() << (code == 0 ? "every check passed" : "some checks failed");
    ExitProcess(static_cast<uint32_t>(code));
}

// The whole session in the order a server keeps: load, factory, Init, Activate, frames, GetPose,
// buttons, Deactivate, Cleanup, unload. Later steps rest on earlier ones, so a missing provider or
// device ends the run, while other failed checks are counted and the session goes on.
[[noreturn]] void Run() {
    wchar_t* arguments[4] = {};
    const int count = Arguments(arguments);
    // Up to the point where the factory is found, errors end the process directly with code 2, as
    // no check has run yet that Finish could sum up.
    if (count < 1 || count > 2) {
        Line() << "usage: msvc_host DRIVER_DLL [RADIO_DLL]";
        ExitProcess(2);
    }
    // Full paths, with a drive, as the server loads drivers: the loader looks for a library's own
    // imports beside it only then.
    static wchar_t paths[2][1024];
    for (int i = 0; i < count; ++i) {
        const uint32_t length = GetFullPathNameW(arguments[i], 1024, paths[i], nullptr);
        // On success the length leaves out the end mark, so it is below 1024. When the buffer is
        // too small, the call answers the size it needs instead, which is 1024 or more.
        if (length == 0 || length >= 1024) {
            Line() << "cannot make a full path of " << arguments[i];
            ExitProcess(2);
        }
        arguments[i] = paths[i];
    }
    Handle driver = LoadLibraryExW(arguments[0], nullptr, kLoadWithAlteredSearchPath);
    if (driver == nullptr) {
        Line() << "cannot load " << arguments[0] << ": error " << GetLastError();
        ExitProcess(2);
    }
    // The export has a plain C name, so it is found whatever compiler built the driver.
    auto factory = reinterpret_cast<Factory>(GetProcAddress(driver, "HmdDriverFactory"));
    if (factory == nullptr) {
        Line() << arguments[0] << " exports no HmdDriverFactory";
        ExitProcess(2);
    }

    // The factory: the provider for its exact version only.
    int code = 0;
    // The code starts at 0, so a 105 found afterwards was written by the factory.
    Check(factory("IServerTrackedDeviceProvider_003", &code) == nullptr &&
              code == vr::VRInitError_Init_InterfaceNotFound,
          "the factory refuses another provider version with 105");
    code = -1;
    auto* provider = static_cast<vr::IServerTrackedDeviceProvider*>(
        factory(vr::IServerTrackedDeviceProvider_Version, &code));
    Check(provider != nullptr, "the factory answers IServerTrackedDeviceProvider_004");
    // Every later step goes through the provider, so the run ends here without one.
    if (provider == nullptr) {
        Finish(1);
    }

    // Init: the host interfaces it asks for, each one this host offers.
    Check(provider->Init(&context) == vr::VRInitError_None, "Init answers VRInitError_None");
    {
        // Held while the requests are read. The checks inside this block are safe to make because
        // Check leaves the lock alone.
        Locked locked(records.lock);
        // What VR_INIT_SERVER_DRIVER_CONTEXT fetches, in its order; the input interface comes
        // later, when the device first uses it.
        const char* const expected[] = {vr::IVRServerDriverHost_Version, vr::IVRSettings_Version,
                                        vr::IVRProperties_Version,       vr::IVRDriverLog_Version,
                                        vr::IVRDriverManager_Version,    vr::IVRResources_Version};
        // With any other count this starts false, and the && below then never reads `expected`. A
        // seventh request is thus still printed without reading past the six names.
        bool inOrder = records.requestCount == 6;
        for (int i = 0; i < records.requestCount; ++i) {
            Line() << "interface asked for: " << records.requests[i];
            inOrder = inOrder && Same(records.requests[i], expected[i]);
        }
        Check(inOrder, "Init fetches the six server interfaces in the SDK's order");
        Check(records.devicesAdded == 1 && Same(records.serial, "aaa_trovalin_m9_controller") &&
                  records.deviceClass == vr::TrackedDeviceClass_Controller &&
                  records.device != nullptr,
              "one controller added, serial aaa_trovalin_m9_controller");
    }
    // A list of strings ended by a null. A driver names the interface versions it was built for
    // here, and the provider's own version must be among them.
    const char* const* versions = provider->GetInterfaceVersions();
    bool listsProvider = false;
    for (int i = 0; versions != nullptr && versions[i] != nullptr && i < 32; ++i) {
        listsProvider =
            listsProvider || Same(versions[i], vr::IServerTrackedDeviceProvider_Version);
    }
    Check(listsProvider, "GetInterfaceVersions lists IServerTrackedDeviceProvider_004");
    Check(!provider->ShouldBlockStandbyMode(), "ShouldBlockStandbyMode answers false");
    // The pointer the driver passed to TrackedDeviceAdded during Init. The remaining steps call
    // the device itself, so there is nothing left to test without it.
    vr::ITrackedDeviceServerDriver* device = records.device;
    if (device == nullptr) {
        Finish(1);
    }

    // Activate through the vtable: the properties, then the four components.
    Check(device->Activate(kDeviceIndex) == vr::VRInitError_None,
          "Activate answers VRInitError_None");
    {
        Locked locked(records.lock);
        // A row with a text describes a string property; a row whose text is null describes an
        // int32 one, compared through `number`.
        struct Expected {
            vr::ETrackedDeviceProperty property;
            vr::PropertyTypeTag_t tag;
            const char* text;
            int32_t number;
        };
        const Expected expected[] = {
            {vr::Prop_InputProfilePath_String, vr::k_unStringPropertyTag,
             "{trovalin_m9}/input/trovalin_m9_controller_profile.json", 0},
            {vr::Prop_ControllerType_String, vr::k_unStringPropertyTag,
             "aaa_trovalin_m9_controller", 0},
            {vr::Prop_ControllerRoleHint_Int32, vr::k_unInt32PropertyTag, nullptr,
             vr::TrackedControllerRole_Stylus},
            {vr::Prop_ControllerHandSelectionPriority_Int32, vr::k_unInt32PropertyTag, nullptr,
             999999},
        };
        // Exactly four writes, in the order of the rows. A wrong count or the first wrong row ends
        // the loop, so unused records are not compared.
        bool writes = records.writeCount == 4;
        for (int i = 0; writes && i < 4; ++i) {
            const PropertyWriteRecord& write = records.writes[i];
            writes = write.container == kContainerBase + kDeviceIndex &&
                     write.property == expected[i].property && write.tag == expected[i].tag;
            if (writes && expected[i].text != nullptr) {
                // A string is written with its end mark counted: aaa_trovalin_m9_controller has 26
                // characters and must arrive as 27 bytes.
                writes = write.size == Length(expected[i].text) + 1 &&
                         Same(write.value, expected[i].text);
            } else if (writes) {
                int32_t value = 0;
                // Copied out because the record holds plain bytes, which need not be aligned for
                // an int32_t.
                memcpy(&value, write.value, sizeof(value));
                writes = write.size == sizeof(int32_t) && value == expected[i].number;
            }
        }
        Check(writes, "Activate writes the profile, type, role hint and hand priority");
        // The order matters beyond this check: the button steps below use the same positions, 0 to
        // 3, to find the components.
        const char* const paths[] = {"/input/fire/value", "/input/fire/click",
                                     "/input/eject_mag/click", "/input/load_mag/click"};
        bool components = records.componentCount == 4;
        for (int i = 0; components && i < 4; ++i) {
            const ComponentRecord& component = records.components[i];
            // The first component, the fire value, must be a scalar, and the other three must be
            // booleans.
            components = component.container == kContainerBase + kDeviceIndex &&
                         Same(component.path, paths[i]) && component.scalar == (i == 0);
        }
        components = components && records.components[0].type == vr::VRScalarType_Absolute &&
                     records.components[0].units == vr::VRScalarUnits_NormalizedOneSided;
        Check(components, "Activate creates the fire value and the three clicks, in order");
    }
    Check(device->GetComponent(vr::IVRDisplayComponent_Version) == nullptr,
          "GetComponent answers null for a display");

    // Frames: the relay's pose from the block, converted, in TrackedDevicePoseUpdated's slots.
    Check(WritePoseBlock(RelayedPose()), "the pose block is there to write");
    // Counted after the block has been written, so that the wait below is ended by a pose posted
    // from then on.
    const int before = PosesPosted();
    const bool posted = RunFrames(*provider, 1000, [&] { return PosesPosted() > before; });
    // This copy is also what GetPose is compared with. No frame may run between the two, or the
    // device could hold a newer pose.
    const vr::DriverPose_t last = LastPose();
    bool postedForDevice = false;
    {
        Locked locked(records.lock);
        postedForDevice = records.lastPoseDevice == kDeviceIndex &&
                          records.lastPoseSize == sizeof(vr::DriverPose_t);
    }
    // Three things at once: a pose came, its values are the converted ones, and it was posted for
    // index 3 with the struct size this host knows.
    Check(posted && IsConverted(last) && postedForDevice,
          "a frame posts the block's pose, turned and moved, for the device");
    if (posted) {
        PrintPose("posted", last);
    }

    // GetPose, called as an MSVC-built server calls it: `this` first, the result buffer second.
    const vr::DriverPose_t answered = device->GetPose();
    // Compared as bytes, without a tolerance: GetPose must hand back the very pose that was
    // posted. On a mismatch the run ends with no further call to the device, not even Deactivate.
    if (memcmp(&answered, &last, sizeof(last)) != 0) {
        PrintPose("GetPose", answered);
        Line() << "FAILED: GetPose mismatched: it did not answer the pose the device posted";
        Finish(3);
    }
    Line() << "ok: GetPose answers the pose the device posted";

    // A button through the simulated radio, where the driver was built with one.
    if (count == 2) {
        // Loaded after the driver, so that it finds the radio the driver already uses.
        Handle radio = LoadLibraryExW(arguments[1], nullptr, kLoadWithAlteredSearchPath);
        // Looked up only when the radio was loaded, since a null module would make GetProcAddress
        // search this program itself.
        auto addPistol =
            radio == nullptr
                ? nullptr
                : reinterpret_cast<int (*)()>(GetProcAddress(radio, "TrovalinRadioAddPistol"));
        auto send =
            radio == nullptr
                ? nullptr
                : reinterpret_cast<int (*)(int)>(GetProcAddress(radio, "TrovalinRadioSend"));
        // Finish is used here, not a direct exit, because checks have run and their failures
        // should still be summed up. Its code 2 is kept even when some have failed.
        if (addPistol == nullptr || send == nullptr) {
            Line() << "cannot use the radio " << arguments[1] << ": error " << GetLastError();
            Finish(2);
        }
        addPistol();
        // The driver's log line is the sign of a connection. The frames go on running while it is
        // awaited, up to 30000 of them.
        const bool connected =
            RunFrames(*provider, 30000, [] { return Logged("Device successfully connected."); });
        Check(connected, "the driver connects to the pistol on the radio");
        // Without a connection, the three presses could only use up their frames and fail as well,
        // hiding the real failure among others.
        if (connected) {
            // Positions in `records.components`: 0 is the fire value and 1 the fire click, which
            // one packet must pulse together; 2 is the eject and 3 the load.
            const int fire[] = {0, 1};
            const int eject[] = {2};
            const int load[] = {3};
            PressThroughRadio(*provider, send, 0, "a trigger pull pulses the fire value and click",
                              fire, 2);
            PressThroughRadio(*provider, send, 1, "a magazine eject pulses its click", eject, 1);
            PressThroughRadio(*provider, send, 2, "a magazine load pulses its click", load, 1);
        }
    } else {
        Line() << "no radio given: no button pressed";
    }

    // The end, as the server ends a session: nothing of the driver stays.
    device->Deactivate();
    // Must come before FreeLibrary: the provider's code and object lie in the DLL and are gone
    // once it is unloaded. No pointer from the driver is used after that.
    provider->Cleanup();
    FreeLibrary(driver);
    // GetModuleHandleW looks for a loaded module by name and adds no reference, so a null shows
    // that the last reference to the driver is gone.
    Check(GetModuleHandleW(L"driver_trovalin_m9.dll") == nullptr, "FreeLibrary unloads the driver");
    // The 0 holds only if no check failed and no unexpected call was noted; otherwise Finish turns
    // it into 1.
    Finish(0);
}

}  // namespace
}  // namespace host

// Does not return: Run ends the process through ExitProcess on each of its paths, which is why no
// value is returned here. The C linkage gives it a plain name.
extern "C" int HostMain() {
    host::Run();
}
