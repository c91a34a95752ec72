// The names and English descriptions of the OpenVR initialisation errors, as the real library
// gives them: the English text carries the numeric value in parentheses; an error without an
// English text is described by its symbol; an unknown value by "Unknown error (N)".
#include "sim/openvr_api/init_errors.h"

#include <cstdio>

namespace sim {
namespace {

// One row of the table, tying an error's number to its two texts. The texts are string literals,
// so a pointer taken from a row stays good for as long as this code is loaded, and callers may
// keep it without copying. That does not hold for the text of an unknown value, which UnknownError
// builds in a buffer.
struct InitErrorText {
    // The key that Find compares. The numbers have gaps (209 is followed by 211, and 310 by 2000),
    // so a row's position in the table cannot stand in for its value.
    int32_t value;
    // Set in every row, and it has to stay so: InitErrorSymbol returns it without a test, and
    // InitErrorEnglishDescription falls back on it when the English text is null.
    const char* symbol;
    // Null where the error has no English text, as for 1 and for 141 to 155. The number in
    // parentheses is typed into the literal and nothing compares it with the value field, so a new
    // row must carry the same number in both places.
    const char* english;
};

// clang-format off
constexpr InitErrorText kInitErrors[] = {
    {0, "VRInitError_None", "No Error (0)"},
    {1, "VRInitError_Unknown", nullptr},
    {100, "VRInitError_Init_InstallationNotFound", "Installation Not Found (100)"},
    {101, "VRInitError_Init_InstallationCorrupt", "Installation Corrupt (101)"},
    {102, "VRInitError_Init_VRClientDLLNotFound", "vrclient Shared Lib Not Found (102)"},
    {103, "VRInitError_Init_FileNotFound", "File Not Found (103)"},
    {104, "VRInitError_Init_FactoryNotFound", "Factory Function Not Found (104)"},
    {105, "VRInitError_Init_InterfaceNotFound", "Interface Not Found (105)"},
    {106, "VRInitError_Init_InvalidInterface", "Invalid Interface (106)"},
    {107, "VRInitError_Init_UserConfigDirectoryInvalid", "User Config Directory Invalid (107)"},
    {108, "VRInitError_Init_HmdNotFound", "Hmd Not Found (108)"},
    {109, "VRInitError_Init_NotInitialized", "Not Initialized (109)"},
    {110, "VRInitError_Init_PathRegistryNotFound", "Installation path could not be located (110)"},
    {111, "VRInitError_Init_NoConfigPath", "Config path could not be located (111)"},
    {112, "VRInitError_Init_NoLogPath", "Log path could not be located (112)"},
    {113, "VRInitError_Init_PathRegistryNotWritable", "Unable to write path registry (113)"},
    {114, "VRInitError_Init_AppInfoInitFailed", "App info manager init failed (114)"},
    {115, "VRInitError_Init_Retry", "Internal Retry (115)"},
    {116, "VRInitError_Init_InitCanceledByUser", "User Canceled Init (116)"},
    {117, "VRInitError_Init_AnotherAppLaunching", "Another app was already launching (117)"},
    {118, "VRInitError_Init_SettingsInitFailed", "Settings manager init failed (118)"},
    {119, "VRInitError_Init_ShuttingDown", "VR system shutting down (119)"},
    {120, "VRInitError_Init_TooManyObjects", "Too many tracked objects (120)"},
    {121, "VRInitError_Init_NoServerForBackgroundApp", "Not starting vrserver for background app (121)"},
    {122, "VRInitError_Init_NotSupportedWithCompositor", "The requested interface is incompatible with the compositor and the compositor is running (122)"},
    {123, "VRInitError_Init_NotAvailableToUtilityApps", "This interface is not available to utility applications (123)"},
    {124, "VRInitError_Init_Internal", "vrserver internal error (124)"},
    {125, "VRInitError_Init_HmdDriverIdIsNone", "Hmd DriverId is invalid (125)"},
    {126, "VRInitError_Init_HmdNotFoundPresenceFailed", "Hmd Not Found Presence Failed (126)"},
    {127, "VRInitError_Init_VRMonitorNotFound", "VR Monitor Not Found (127)"},
    {128, "VRInitError_Init_VRMonitorStartupFailed", "VR Monitor startup failed (128)"},
    {129, "VRInitError_Init_LowPowerWatchdogNotSupported", "Low Power Watchdog Not Supported (129)"},
    {130, "VRInitError_Init_InvalidApplicationType", "Invalid Application Type (130)"},
    {131, "VRInitError_Init_NotAvailableToWatchdogApps", "Not available to watchdog apps (131)"},
    {132, "VRInitError_Init_WatchdogDisabledInSettings", "Watchdog disabled in settings (132)"},
    {133, "VRInitError_Init_VRDashboardNotFound", "VR Dashboard Not Found (133)"},
    {134, "VRInitError_Init_VRDashboardStartupFailed", "VR Dashboard startup failed (134)"},
    {135, "VRInitError_Init_VRHomeNotFound", "VR Home Not Found (135)"},
    {136, "VRInitError_Init_VRHomeStartupFailed", "VR home startup failed (136)"},
    {137, "VRInitError_Init_RebootingBusy", "Rebooting In Progress (137)"},
    {138, "VRInitError_Init_FirmwareUpdateBusy", "Firmware Update In Progress (138)"},
    {139, "VRInitError_Init_FirmwareRecoveryBusy", "Firmware Recovery In Progress (139)"},
    {140, "VRInitError_Init_USBServiceBusy", "USB Service Busy (140)"},
    {141, "VRInitError_Init_VRWebHelperStartupFailed", nullptr},
    {142, "VRInitError_Init_TrackerManagerInitFailed", nullptr},
    {143, "VRInitError_Init_AlreadyRunning", nullptr},
    {144, "VRInitError_Init_FailedForVrMonitor", nullptr},
    {145, "VRInitError_Init_PropertyManagerInitFailed", nullptr},
    {146, "VRInitError_Init_WebServerFailed", nullptr},
    {147, "VRInitError_Init_IllegalTypeTransition", nullptr},
    {148, "VRInitError_Init_MismatchedRuntimes", nullptr},
    {149, "VRInitError_Init_InvalidProcessId", nullptr},
    {150, "VRInitError_Init_VRServiceStartupFailed", nullptr},
    {151, "VRInitError_Init_PrismNeedsNewDrivers", nullptr},
    {152, "VRInitError_Init_PrismStartupTimedOut", nullptr},
    {153, "VRInitError_Init_CouldNotStartPrism", nullptr},
    {154, "VRInitError_Init_CreateDriverDirectDeviceFailed", nullptr},
    {155, "VRInitError_Init_PrismExitedUnexpectedly", nullptr},
    {200, "VRInitError_Driver_Failed", "Driver Failed (200)"},
    {201, "VRInitError_Driver_Unknown", "Driver Not Known (201)"},
    {202, "VRInitError_Driver_HmdUnknown", "HMD Not Known (202)"},
    {203, "VRInitError_Driver_NotLoaded", "Driver Not Loaded (203)"},
    {204, "VRInitError_Driver_RuntimeOutOfDate", "Driver runtime is out of date (204)"},
    {205, "VRInitError_Driver_HmdInUse", "HMD already in use by another application (205)"},
    {206, "VRInitError_Driver_NotCalibrated", "Device is not calibrated (206)"},
    {207, "VRInitError_Driver_CalibrationInvalid", "Device Calibration is invalid (207)"},
    {208, "VRInitError_Driver_HmdDisplayNotFound", "HMD detected over USB, but Monitor not found (208)"},
    {209, "VRInitError_Driver_TrackedDeviceInterfaceUnknown", "Driver Tracked Device Interface unknown (209)"},
    {211, "VRInitError_Driver_HmdDriverIdOutOfBounds", "Hmd DriverId is our of bounds (211)"},
    {212, "VRInitError_Driver_HmdDisplayMirrored", "HMD detected over USB, but Monitor may be mirrored instead of extended (212)"},
    {213, "VRInitError_Driver_HmdDisplayNotFoundLaptop", "On laptop, HMD detected over USB, but Monitor not found (213)"},
    {300, "VRInitError_IPC_ServerInitFailed", "VR Server Init Failed (300)"},
    {301, "VRInitError_IPC_ConnectFailed", "Connect to VR Server Failed (301)"},
    {302, "VRInitError_IPC_SharedStateInitFailed", "Shared IPC State Init Failed (302)"},
    {303, "VRInitError_IPC_CompositorInitFailed", "Shared IPC Compositor Init Failed (303)"},
    {304, "VRInitError_IPC_MutexInitFailed", "Shared IPC Mutex Init Failed (304)"},
    {305, "VRInitError_IPC_Failed", "Shared IPC Failed (305)"},
    {306, "VRInitError_IPC_CompositorConnectFailed", "Shared IPC Compositor Connect Failed (306)"},
    {307, "VRInitError_IPC_CompositorInvalidConnectResponse", "Shared IPC Compositor Invalid Connect Response (307)"},
    {308, "VRInitError_IPC_ConnectFailedAfterMultipleAttempts", "Shared IPC Connect Failed After Multiple Attempts (308)"},
    {309, "VRInitError_IPC_ConnectFailedAfterTargetExited", "Shared IPC Connect Failed After Target Exited (309)"},
    {310, "VRInitError_IPC_NamespaceUnavailable", "Shared IPC Namespace Unavailable (310)"},
    {2000, "VRInitError_Steam_SteamInstallationNotFound", "Unable to find Steam installation (2000)"},
};
// clang-format on

const InitErrorText* Find(int32_t value) {
    // A linear search from the top, so the rows need no particular order, but each value should
    // appear once: a second row with the same value would never be reached. The loop variable has
    // to be a reference, because the address returned below must be that of the table's own row
    // and not of a copy that ends with the loop.
    for (const InitErrorText& entry : kInitErrors) {
        if (entry.value == value) {
            return &entry;
        }
    }
    // Null tells the caller that the table has no such value, for example 210 or -1. Both public
    // functions test for it before they read the row.
    return nullptr;
}

// Builds the text for a value without a row. Each thread has its own buffer, so two threads asking
// at once do not overwrite each other, and no caller has anything to free.
const char* UnknownError(int32_t value) {
    // Per thread, valid until the thread's next call with an unknown value.
    thread_local char text[32];
    // The longest result is "Unknown error (-2147483648)", 27 characters and the terminator, which
    // fits the 32 bytes. Lengthening the wording means checking that sum again, since snprintf
    // would cut the text short without a sign. The cast makes the argument the int that %d
    // expects.
    std::snprintf(text, sizeof(text), "Unknown error (%d)", static_cast<int>(value));
    // The buffer outlives the call because it is thread_local. It is shared by both public
    // functions, so on one thread a symbol fetched for 210 reads "Unknown error (211)" once the
    // description of 211 has been asked for.
    return text;
}

}  // namespace

// Never returns null: 121 gives the literal from its row, and 210 gives "Unknown error (210)" from
// the thread's buffer. A caller that keeps the text of an arbitrary value should copy it, as the
// pointer does not show which of the two it is.
const char* InitErrorSymbol(int32_t value) {
    const InitErrorText* entry = Find(value);
    return entry != nullptr ? entry->symbol : UnknownError(value);
}

// Settles on one of three texts: 121 gives its English literal, 143 has a row without one and
// gives "VRInitError_Init_AlreadyRunning", and 210 has no row and gives "Unknown error (210)".
const char* InitErrorEnglishDescription(int32_t value) {
    const InitErrorText* entry = Find(value);
    // A missing row has to be dealt with first, since the return below reads the row's fields.
    if (entry == nullptr) {
        return UnknownError(value);
    }
    // Both branches return table literals, so this result is not touched by later calls.
    return entry->english != nullptr ? entry->english : entry->symbol;
}

}  // namespace sim
