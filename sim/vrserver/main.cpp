// vrserver: a simulated SteamVR server session that anyone can run without SteamVR, a headset or
// Bluetooth. It is named like SteamVR's server so that the driver's pose relay finds it.
//
//     vrserver [options] [SCENARIO]
//
// See --help, README.md and docs/simulator.md.
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "generated/trovalin_version.h"
#include "platform/console.h"
#include "platform/process.h"
#include "sim/vrclient/client_runtime.h"
#include "sim/vrserver/session.h"

namespace {

namespace fs = std::filesystem;

constexpr char kDescription[] =
    "Plays a SteamVR server: loads a driver folder, activates its devices and runs frames while a\n"
    "headset and two controllers move and a virtual pistol is on the simulated radio. SCENARIO is "
    "a\n"
    "file of timed actions (docs/simulator.md); without one the session runs until Ctrl-C, the\n"
    "pistol advertising from the start.\n";

constexpr char kFooter[] =
    "Exit codes: 0 done, 1 bad command line or scenario, 2 a scenario wait timed out,\n"
    "3 the driver folder did not load or initialise, 4 an internal error";

// Where this program's own build staged the driver folder: <build>/bin/vrserver next to
// <build>/drivers/trovalin_m9, whichever preset and wherever the clone lives.
std::vector<fs::path> DefaultDriverFolders() {
    // The order is the order of preference, since Run takes the first folder that holds a driver
    // manifest: beside this program, then the staging folder fixed at build time, then the source
    // tree's linux build.
    std::vector<fs::path> folders;
    std::string self;
    // The function's own address tells ModulePath which module to look up. If the lookup fails,
    // the list just starts with the two compiled-in paths.
    if (platform::SystemProcesses().ModulePath(reinterpret_cast<const void*>(&DefaultDriverFolders),
                                               self) == platform::ModulePathStatus::Found) {
        // The first parent_path drops the file name and the second drops bin, so /b/bin/vrserver
        // gives /b/drivers/ and the driver's name.
        folders.push_back(fs::path(self).parent_path().parent_path() / "drivers" /
                          TROVALIN_DRIVER_NAME);
    }
    folders.emplace_back(TROVALIN_STAGE_DIR);
    folders.push_back(fs::path(TROVALIN_SOURCE_DIR) / "build" / "linux" / "drivers" /
                      TROVALIN_DRIVER_NAME);
    return folders;
}

// The stand-in client core built beside this program, if it is there.
std::string DefaultClientCore() {
    std::string self;
    if (platform::SystemProcesses().ModulePath(reinterpret_cast<const void*>(&DefaultClientCore),
                                               self) != platform::ModulePathStatus::Found) {
        // An empty result makes Run skip the runtime folder, the same as --client-core none.
        return {};
    }
    const fs::path core = fs::path(self).parent_path() / sim::kClientCoreFileName;
    std::error_code error;
    return fs::is_regular_file(core, error) ? core.string() : std::string();
}

// A runtime folder for the relay: the client core in it, named by a path registry file that
// VR_PATHREG_OVERRIDE points at for every process this one starts. Valve's client library beside
// the relay needs it to find the simulated runtime; our stand-in follows the same path.
std::string RuntimeFolderName() {
    const auto stamp = std::chrono::system_clock::now().time_since_epoch().count();
    std::error_code error;
    return (fs::temp_directory_path(error) /
            ("trovalin-vrserver-runtime-" + std::to_string(static_cast<unsigned long long>(stamp))))
        .string();
}

// The whole text must be one finite number: "90" passes, "90hz" fails because the conversion stops
// before the end, and "inf" fails the finite test. from_chars ignores the locale and takes no
// leading '+'. A refused text may still have changed value, so callers must not go on with it
// after false.
bool ParseNumber(const std::string& text, double& value) {
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    return error == std::errc() && stop == end && std::isfinite(value);
}

// A value the program reads itself, refused with the program's own words.
[[noreturn]] void Refuse(const std::string& message) {
    // ValidationError is a CLI::ParseError, so throwing it from an option callback leaves
    // app.parse and lands in Run's last catch, which prints the message and returns kExitUsage.
    throw CLI::ValidationError(message);
}

// Works from cheap checks to lasting effects: command line, scenario, driver folder, runtime
// folder, then the session. A failure in one of the first four returns an exit code before the
// later steps begin.
int Run(int argc, char** argv) {
    sim::SessionOptions options;
    std::string scenarioPath;
    std::string driverFolder;
    std::string tracePath;
    std::string clientCore = DefaultClientCore();
    bool plain = false;
    bool checkOnly = false;

    CLI::App app(kDescription, "vrserver");
    app.footer(kFooter);
    // "/path/to/my.scenario" is a scenario, not a Windows-style "/option".
    app.allow_windows_style_options(false);
    app.set_version_flag("--version", std::string("vrserver ") + TROVALIN_VERSION,
                         "The project version");
    app.failure_message([](const CLI::App* self, const CLI::Error& error) {
        return "vrserver: " + CLI::FailureMessage::simple(self, error);
    });
    app.add_option("--driver-folder", driverFolder,
                   "The driver folder to load (default: the staged "
                   "build/<preset>/drivers/trovalin_m9 beside this program)")
        ->type_name("DIR");
    app.add_option_function<std::string>(
           "--client-core",
           [&](const std::string& file) { clientCore = file == "none" ? std::string() : file; },
           "The runtime's client core that the relay's OpenVR library loads (default: vrclient "
           "beside this program; 'none': no runtime folder)")
        ->type_name("FILE");
    app.add_option_function<std::string>(
           "--rate",
           [&](const std::string& rate) {
               // ParseNumber fills options.rate before the range is tested; a rate outside 1 to
               // 1000, such as 0.5, ends the parse, so the session does not see it. Both limits
               // are accepted.
               if (!ParseNumber(rate, options.rate) || options.rate < 1.0 ||
                   options.rate > 1000.0) {
                   Refuse("--rate takes 1 to 1000 frames per second, not '" + rate + "'");
               }
           },
           "Frames per second")
        ->type_name("HZ")
        ->default_str("90");
    app.add_option("--trace", tracePath, "Write every event of the session to FILE as JSON lines")
        ->type_name("FILE");
    app.add_option_function<std::string>(
           "--duration",
           [&](const std::string& seconds) {
               if (!ParseNumber(seconds, options.duration) || options.duration <= 0.0) {
                   Refuse("--duration takes a number of seconds, not '" + seconds + "'");
               }
           },
           "End the session after that long")
        ->type_name("SECONDS");
    app.add_option_function<std::string>(
           "--seed",
           [&](const std::string& seed) {
               uint32_t parsed = 0;
               const char* end = seed.data() + seed.size();
               // Reading into an unsigned 32-bit number does the range check: "4294967296" comes
               // back as out of range, and "-1" fails because from_chars takes no minus sign for
               // unsigned types.
               const auto [stop, error] = std::from_chars(seed.data(), end, parsed);
               if (error != std::errc() || stop != end || seed.empty()) {
                   Refuse("--seed takes a number from 0 to " + std::to_string(UINT32_MAX) +
                          ", not '" + seed + "'");
               }
               options.seed = parsed;
           },
           "The seed of the scenario actions' random offsets within a frame (printed in the "
           "summary and the trace), to replay a run")
        ->type_name("N");
    app.add_flag("--plain", plain, "Plain lines even on a terminal (no live view)");
    app.add_flag("--check", checkOnly, "Only read the scenario and report what is wrong with it");
    app.add_option("SCENARIO", scenarioPath, "A file of timed actions (docs/simulator.md)")
        ->type_name("");
    try {
        // CallForHelp and CallForVersion also derive from ParseError, so their handlers must come
        // first; otherwise --help would return the usage error code.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& request) {
        return app.exit(request);
    } catch (const CLI::CallForVersion& request) {
        return app.exit(request);
    } catch (const CLI::ParseError& error) {
        // exit prints the message, but its return value is CLI11's own code, so it is dropped for
        // the documented one.
        app.exit(error);
        return sim::kExitUsage;
    }
    options.tracePath = tracePath;

    // The scenario is read whole before anything starts: a bad line costs no session.
    if (!scenarioPath.empty()) {
        std::vector<std::string> errors;
        // LoadScenario gives no scenario if one line is bad, yet it reads on to the end, so the
        // messages printed here cover the whole file.
        options.scenario = sim::LoadScenario(scenarioPath, errors);
        for (const std::string& error : errors) {
            std::fprintf(stderr, "%s\n", error.c_str());
        }
        if (!options.scenario) {
            std::fprintf(stderr, "vrserver: %s was not run\n", scenarioPath.c_str());
            return sim::kExitUsage;
        }
    } else if (checkOnly) {
        std::fprintf(stderr, "vrserver: --check needs a scenario\n");
        return sim::kExitUsage;
    } else {
        // A free session: the pistol on the air from the start.
        sim::Scenario free;
        free.fileName = "";
        sim::Action advertise;
        advertise.kind = sim::ActionKind::PistolAdvertise;
        // The same text ParseScenario would store for a line "0 pistol advertise", which is the
        // line without its time.
        advertise.text = "pistol advertise";
        advertise.name = sim::kDefaultPistolName;
        advertise.address = sim::kDefaultPistolAddress;
        free.actions.push_back(advertise);
        options.scenario = free;
    }
    if (checkOnly) {
        // Reached only with a scenario that parsed. Returning here means --check needs no driver
        // folder and starts nothing.
        std::printf("%s: %zu actions, %s\n", scenarioPath.c_str(), options.scenario->actions.size(),
                    options.scenario->hasEnd ? "ends by itself" : "runs until stopped");
        return sim::kExitOk;
    }

    if (!driverFolder.empty()) {
        // A folder named on the command line is taken as it is; the manifest test below applies to
        // the guesses alone.
        options.driverFolder = driverFolder;
    } else {
        const std::vector<fs::path> candidates = DefaultDriverFolders();
        for (const fs::path& candidate : candidates) {
            std::error_code error;
            if (fs::exists(candidate / "driver.vrdrivermanifest", error)) {
                options.driverFolder = fs::weakly_canonical(candidate, error);
                break;
            }
        }
        if (options.driverFolder.empty()) {
            std::fprintf(stderr, "vrserver: no staged driver folder found; looked at:\n");
            for (const fs::path& candidate : candidates) {
                std::fprintf(stderr, "  %s\n", candidate.string().c_str());
            }
            std::fprintf(stderr,
                         "build it (cmake --build --preset linux) or pass --driver-folder\n");
            return sim::kExitDriverFailed;
        }
    }

    // Declared outside the if so that it lives until Run returns and thus outlasts the session. It
    // stays uncreated without a client core.
    sim::ClientRuntimeFolder runtimeFolder;
    if (!clientCore.empty()) {
        std::string error;
        if (!runtimeFolder.Create(RuntimeFolderName(), clientCore, error)) {
            std::fprintf(stderr, "vrserver: no runtime folder for the relay: %s\n", error.c_str());
            return sim::kExitDriverFailed;
        }
    }

    // Without the watch the session still runs, so this is a warning and not an exit.
    if (!platform::WatchStopRequests()) {
        std::fprintf(stderr, "vrserver: Ctrl-C will not end the session in order\n");
    }
    // The && order matters: escapes are switched on only when the live view is wanted and standard
    // output is a terminal, so --plain or piped output skips that call.
    options.live =
        !plain && platform::StandardOutputIsTerminal() && platform::EnableTerminalEscapes();
    options.columns = options.live ? platform::TerminalColumns() : 0;
    return sim::RunSession(options);
}

}  // namespace

// Catches what Run let through, such as a filesystem or allocation exception, and turns it into
// the internal error code; an exception leaving main would end the process by terminate, without
// that code.
int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "vrserver: internal error: %s\n", error.what());
    } catch (...) {
        std::fprintf(stderr, "vrserver: internal error\n");
    }
    return sim::kExitInternal;
}
