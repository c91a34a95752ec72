// Linux: the dynamic loader says "error while loading shared libraries: <name>: ..." and ends the
// program with 127. Valve's client library needs a few libraries a minimal system lacks.
#include <optional>
#include <string_view>

#include "check/relay_advice.h"

namespace trovalin::check::advice {

namespace {

struct Package {
    std::string_view library;
    std::string_view package;  // Debian's and Ubuntu's
};

// Names are compared whole, version included, so libgomp.so.2 would not match libgomp.so.1 and
// would get the general advice at the end of RelayRemedy.
constexpr Package kPackages[] = {
    {"libSDL2-2.0.so.0", "libsdl2-2.0-0"}, {"libGL.so.1", "libgl1"},
    {"libgomp.so.1", "libgomp1"},          {"libvulkan.so.1", "libvulkan1"},
    {"libX11.so.6", "libx11-6"},           {"libstdc++.so.6", "libstdc++6"},
};

struct LoaderError {
    std::string library;
    std::string message;  // "cannot open shared object file: No such file or directory", ...
    // False when the loader gives some other complaint, such as a file of the wrong format.
    bool missing = false;
};

// The loader's complaint: the first library it names, and what it says of it.
std::optional<LoaderError> FirstLoaderError(const std::string& output) {
    constexpr std::string_view kMarker = "error while loading shared libraries: ";
    const std::size_t at = output.find(kMarker);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const std::size_t start = at + kMarker.size();
    const std::size_t colon = output.find(": ", start);
    const std::size_t end = output.find('\n', start);
    // The colon must be on the marker's own line. Without a newline end is npos, the largest
    // value, so any colon found passes.
    if (colon == std::string::npos || colon > end) {
        return std::nullopt;
    }
    LoaderError error;
    error.library = output.substr(start, colon - start);
    // With the marker at 0, start is 38; "libgomp.so.1" puts colon at 50, and the message runs
    // from 52 to the newline. A newline at 109 gives 109 - 50 - 2 = 57 characters.
    error.message = output.substr(colon + 2, end == std::string::npos ? end : end - colon - 2);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    error.missing = error.message.rfind("cannot open shared object file", 0) == 0;
    return error;
}

}  // namespace

// Ignores the exit code, since only the loader's text names the library.
std::string RelayFailure(const std::string& output, int) {
    const std::optional<LoaderError> error = FirstLoaderError(output);
    if (!error) {
        return {};
    }
    if (error->missing) {
        return "the system lacks the library " + error->library + " it needs";
    }
    return "the library " + error->library + " cannot be loaded (" + error->message + ")";
}

std::string RelayRemedy(const std::string& output, int, const std::string& command) {
    const std::optional<LoaderError> error = FirstLoaderError(output);
    if (!error) {
        return "Run it yourself to see why: " + command;
    }
    // These cases come before the package table because a package is not the answer to them: the
    // library was found but would not load, it is named by a path, or it is OpenVR's own.
    if (!error->missing || error->library.find('/') != std::string::npos ||
        error->library.rfind("libopenvr_api", 0) == 0) {
        return "Copy libopenvr_api.so beside it again from Valve's OpenVR SDK (its bin/linux64/ "
               "folder), or use the driver folder of a release archive, which has it.";
    }
    for (const Package& known : kPackages) {
        if (known.library == error->library) {
            return "Install the package that brings " + error->library +
                   ": on Debian and Ubuntu `sudo apt install " + std::string(known.package) +
                   "` (other systems name it alike); then run the check again.";
        }
    }
    return "Install the package that brings " + error->library +
           " (your system's package search finds it by that name); then run the check again.";
}

}  // namespace trovalin::check::advice
