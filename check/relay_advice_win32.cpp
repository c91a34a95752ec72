// Windows: a program whose DLLs cannot be loaded ends before it starts, with the loader's status
// as its exit code.
#include "check/relay_advice.h"

namespace trovalin::check::advice {

namespace {

constexpr int kDllNotFound = static_cast<int>(0xC0000135);    // STATUS_DLL_NOT_FOUND
constexpr int kInvalidImage = static_cast<int>(0xC000007B);   // STATUS_INVALID_IMAGE_FORMAT
constexpr int kEntryNotFound = static_cast<int>(0xC0000139);  // STATUS_ENTRYPOINT_NOT_FOUND

}  // namespace

std::string RelayFailure(const std::string&, int exitCode) {
    switch (exitCode) {
        case kDllNotFound:
            return "a DLL it needs is missing";
        case kInvalidImage:
            return "a DLL beside it is not a 64-bit Windows library";
        case kEntryNotFound:
            return "a DLL beside it lacks a function it needs (another version)";
        default:
            return {};
    }
}

std::string RelayRemedy(const std::string&, int exitCode, const std::string& command) {
    if (exitCode == kDllNotFound || exitCode == kInvalidImage || exitCode == kEntryNotFound) {
        return "Copy openvr_api.dll beside it again from Valve's OpenVR SDK (its bin/win64/ "
               "folder), or use the driver folder of a release archive, which has it.";
    }
    return "Run it yourself in a console to see why: " + command;
}

}  // namespace trovalin::check::advice
