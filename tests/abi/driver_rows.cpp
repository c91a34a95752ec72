// The driver side's rows of the ABI table: every interface openvr/openvr_driver.h declares with
// its methods, the driver-side structures, enums, constants and version strings.
#include <openvr_driver.h>
#include "tests/abi/abi_rows.h"

// The driver's counterpart of PrintClientRows, built against the driver header in both programs.
// Interfaces come first, then version strings, structures and enums.
void PrintDriverRows() {
    const char* const kSide = "driver";
    ABI_SHARED_ROWS();
    // These two stand here and not in ABI_SHARED_ROWS because that macro also expands in the
    // client rows, where Valve's header has no such names and the build would fail.
    ABI_TYPE(VRInputComponentHandle_t);
    ABI_VALUE(k_ulInvalidInputComponentHandle);

    // The count and the slots work together: a method inserted in the middle shifts the slots
    // after it, while one added at the end changes the count alone.
    ABI_SLOTS(IVRDriverContext);
    ABI_SLOT(IVRDriverContext, GetGenericInterface);
    ABI_SLOT(IVRDriverContext, GetDriverHandle);

    ABI_SLOTS(ITrackedDeviceServerDriver);
    ABI_SLOT(ITrackedDeviceServerDriver, Activate);
    ABI_SLOT(ITrackedDeviceServerDriver, Deactivate);
    ABI_SLOT(ITrackedDeviceServerDriver, EnterStandby);
    ABI_SLOT(ITrackedDeviceServerDriver, GetComponent);
    ABI_SLOT(ITrackedDeviceServerDriver, DebugRequest);
#if defined(_WIN32) && !defined(_MSC_VER)
    // Ours is declared under MinGW the way MSVC callers call it (openvr/support/pose_slot.h), so
    // its type differs from Valve's by design; the slot does not.
    ABI_SLOT_ONLY(ITrackedDeviceServerDriver, GetPose);
#else
    // Elsewhere the declarations should agree in full, so the type is compared as well. GetPose is
    // the sixth method, in slot 5.
    ABI_SLOT(ITrackedDeviceServerDriver, GetPose);
#endif

    ABI_SLOTS(IServerTrackedDeviceProvider);
    ABI_SLOT(IServerTrackedDeviceProvider, Init);
    ABI_SLOT(IServerTrackedDeviceProvider, Cleanup);
    ABI_SLOT(IServerTrackedDeviceProvider, GetInterfaceVersions);
    ABI_SLOT(IServerTrackedDeviceProvider, RunFrame);
    ABI_SLOT(IServerTrackedDeviceProvider, ShouldBlockStandbyMode);
    ABI_SLOT(IServerTrackedDeviceProvider, EnterStandby);
    ABI_SLOT(IServerTrackedDeviceProvider, LeaveStandby);

    ABI_SLOTS(IVRServerDriverHost);
    // The driver calls these through the vtable of an object the runtime supplies. A wrong slot
    // would compile and then run a different method, so each declared method has its row.
    ABI_SLOT(IVRServerDriverHost, TrackedDeviceAdded);
    ABI_SLOT(IVRServerDriverHost, TrackedDevicePoseUpdated);
    ABI_SLOT(IVRServerDriverHost, VsyncEvent);
    ABI_SLOT(IVRServerDriverHost, VendorSpecificEvent);
    ABI_SLOT(IVRServerDriverHost, IsExiting);
    ABI_SLOT(IVRServerDriverHost, PollNextEvent);
    ABI_SLOT(IVRServerDriverHost, GetRawTrackedDevicePoses);
    ABI_SLOT(IVRServerDriverHost, RequestRestart);
    ABI_SLOT(IVRServerDriverHost, GetFrameTimings);
    ABI_SLOT(IVRServerDriverHost, SetDisplayEyeToHead);
    ABI_SLOT(IVRServerDriverHost, SetDisplayProjectionRaw);
    ABI_SLOT(IVRServerDriverHost, SetRecommendedRenderTargetSize);

    ABI_SLOTS(IVRProperties);
    ABI_SLOT(IVRProperties, ReadPropertyBatch);
    ABI_SLOT(IVRProperties, WritePropertyBatch);
    ABI_SLOT(IVRProperties, GetPropErrorNameFromEnum);
    ABI_SLOT(IVRProperties, TrackedDeviceToPropertyContainer);

    ABI_SLOTS(IVRDriverLog);
    ABI_SLOT(IVRDriverLog, Log);

    ABI_SLOTS(IVRDriverInput);
    ABI_SLOT(IVRDriverInput, CreateBooleanComponent);
    ABI_SLOT(IVRDriverInput, UpdateBooleanComponent);
    ABI_SLOT(IVRDriverInput, CreateScalarComponent);
    ABI_SLOT(IVRDriverInput, UpdateScalarComponent);
    ABI_SLOT(IVRDriverInput, CreateHapticComponent);
    ABI_SLOT(IVRDriverInput, CreateSkeletonComponent);
    ABI_SLOT(IVRDriverInput, UpdateSkeletonComponent);

    // IVRSettings, IVRDriverManager and IVRResources are fetched but never called: ours declares
    // them without methods, so only their version strings are compared.
    ABI_STRING(IVRSettings_Version);
    ABI_STRING(ITrackedDeviceServerDriver_Version);
    ABI_STRING(IVRDisplayComponent_Version);
    ABI_STRING(IVRDriverDirectModeComponent_Version);
    ABI_STRING(IVRCameraComponent_Version);
    ABI_STRING(IServerTrackedDeviceProvider_Version);
    ABI_STRING(IVRWatchdogProvider_Version);
    ABI_STRING(IVRVirtualDisplay_Version);
    ABI_STRING(IVRDriverManager_Version);
    ABI_STRING(IVRResources_Version);
    ABI_STRING(IVRCompositorPluginProvider_Version);
    ABI_STRING(IVRServerDriverHost_Version);
    ABI_STRING(IVRProperties_Version);
    ABI_STRING(IVRDriverLog_Version);
    ABI_STRING(IVRDriverInput_Version);
    // The list the driver hands to the runtime, entry by entry up to its terminating null.
    for (std::size_t i = 0;; ++i) {
        // The index is part of the name, so an entry that is missing or inserted shows at its
        // position and shifts the ones after it. The row is printed before the test for null, so
        // the terminator is compared too: a list of three strings gives rows 0 to 2 and then
        // "k_InterfaceVersions.3 = (null)".
        Row(kSide, "string", "k_InterfaceVersions." + std::to_string(i),
            Text(vr::k_InterfaceVersions[i]));
        // The null is the loop's one way out. A list without it would be read past its end.
        if (vr::k_InterfaceVersions[i] == nullptr) {
            break;
        }
    }

    // This struct crosses between driver and runtime as raw memory, so the offsets have to agree
    // exactly. The size row also covers padding after the last field, which no offset shows.
    ABI_SIZE(DriverPose_t);
    ABI_FIELD(DriverPose_t, poseTimeOffset);
    ABI_FIELD(DriverPose_t, qWorldFromDriverRotation);
    ABI_FIELD(DriverPose_t, vecWorldFromDriverTranslation);
    ABI_FIELD(DriverPose_t, qDriverFromHeadRotation);
    ABI_FIELD(DriverPose_t, vecDriverFromHeadTranslation);
    ABI_FIELD(DriverPose_t, vecPosition);
    ABI_FIELD(DriverPose_t, vecVelocity);
    ABI_FIELD(DriverPose_t, vecAcceleration);
    ABI_FIELD(DriverPose_t, qRotation);
    ABI_FIELD(DriverPose_t, vecAngularVelocity);
    ABI_FIELD(DriverPose_t, vecAngularAcceleration);
    ABI_FIELD(DriverPose_t, result);
    // The flags from here on have the same type and sit side by side, so two in swapped order are
    // told apart by their offsets alone.
    ABI_FIELD(DriverPose_t, poseIsValid);
    ABI_FIELD(DriverPose_t, willDriftInYaw);
    ABI_FIELD(DriverPose_t, shouldApplyHeadModel);
    ABI_FIELD(DriverPose_t, deviceIsConnected);

    // WritePropertyBatch takes an array of these and ReadPropertyBatch an array of PropertyRead_t.
    // The size is thus also the step from one entry to the next, and a wrong one would misplace
    // all entries after the first.
    ABI_SIZE(PropertyWrite_t);
    ABI_FIELD(PropertyWrite_t, prop);
    ABI_FIELD(PropertyWrite_t, writeType);
    ABI_FIELD(PropertyWrite_t, eSetError);
    ABI_FIELD(PropertyWrite_t, pvBuffer);
    ABI_FIELD(PropertyWrite_t, unBufferSize);
    ABI_FIELD(PropertyWrite_t, unTag);
    ABI_FIELD(PropertyWrite_t, eError);

    ABI_SIZE(PropertyRead_t);
    ABI_FIELD(PropertyRead_t, prop);
    ABI_FIELD(PropertyRead_t, pvBuffer);
    ABI_FIELD(PropertyRead_t, unBufferSize);
    ABI_FIELD(PropertyRead_t, unTag);
    ABI_FIELD(PropertyRead_t, unRequiredBufferSize);
    ABI_FIELD(PropertyRead_t, eError);

    ABI_SIZE(VREvent_HapticVibration_t);
    ABI_FIELD(VREvent_HapticVibration_t, containerHandle);
    ABI_FIELD(VREvent_HapticVibration_t, componentHandle);
    ABI_FIELD(VREvent_HapticVibration_t, fDurationSeconds);
    ABI_FIELD(VREvent_HapticVibration_t, fFrequency);
    ABI_FIELD(VREvent_HapticVibration_t, fAmplitude);
    ABI_SIZE(VREvent_Reserved_t);
    ABI_FIELD(VREvent_Reserved_t, reserved0);
    ABI_FIELD(VREvent_Reserved_t, reserved5);
    // A union, so both members print offset 0. Its size is set by the largest member, and the size
    // row shows whether both sides reserve the same room for an event's data.
    ABI_SIZE(VREvent_Data_t);
    ABI_FIELD(VREvent_Data_t, reserved);
    ABI_FIELD(VREvent_Data_t, hapticVibration);
    // Three 4-byte fields come before data. It starts at 12 when the struct is packed to 4 bytes
    // and at 16 when the union is aligned to 8, so the offset row for data shows a difference in
    // packing.
    ABI_SIZE(VREvent_t);
    ABI_FIELD(VREvent_t, eventType);
    ABI_FIELD(VREvent_t, trackedDeviceIndex);
    ABI_FIELD(VREvent_t, eventAgeSeconds);
    ABI_FIELD(VREvent_t, data);

    ABI_SIZE(EVRInputError);
    ABI_VALUE(VRInputError_None);
    ABI_VALUE(VRInputError_NameNotFound);
    ABI_VALUE(VRInputError_WrongType);
    ABI_VALUE(VRInputError_InvalidHandle);
    ABI_VALUE(VRInputError_InvalidParam);
    ABI_VALUE(VRInputError_NoSteam);
    ABI_VALUE(VRInputError_MaxCapacityReached);
    ABI_VALUE(VRInputError_IPCError);
    ABI_VALUE(VRInputError_NoActiveActionSet);
    ABI_VALUE(VRInputError_InvalidDevice);
    ABI_SIZE(EVRScalarType);
    ABI_VALUE(VRScalarType_Absolute);
    ABI_VALUE(VRScalarType_Relative);
    ABI_SIZE(EVRScalarUnits);
    ABI_VALUE(VRScalarUnits_NormalizedOneSided);
    ABI_VALUE(VRScalarUnits_NormalizedTwoSided);
    ABI_SIZE(EVRSkeletalTrackingLevel);
    ABI_VALUE(VRSkeletalTracking_Estimated);
    ABI_VALUE(VRSkeletalTracking_Partial);
    ABI_VALUE(VRSkeletalTracking_Full);
    ABI_SIZE(EVRSkeletalMotionRange);
    ABI_VALUE(VRSkeletalMotionRange_WithController);
    ABI_VALUE(VRSkeletalMotionRange_WithoutController);
    ABI_SIZE(EPropertyWriteType);
    ABI_VALUE(PropertyWrite_Set);
    ABI_VALUE(PropertyWrite_Erase);
    ABI_VALUE(PropertyWrite_SetError);
    // Event types without a row are not compared, so one that the code starts to use should be
    // added here. The size is compared because the range of the enumerators can decide the enum's
    // underlying type.
    ABI_SIZE(EVREventType);
    ABI_VALUE(VREvent_None);
    ABI_VALUE(VREvent_TrackedDeviceActivated);
    ABI_VALUE(VREvent_TrackedDeviceDeactivated);
    ABI_VALUE(VREvent_Quit);
    ABI_VALUE(VREvent_Input_HapticVibration);
}
