// trovalin_check: answers, without SteamVR, why the driver or the accessory does not work.
//
//     trovalin_check [--driver-folder DIR] [--registry FILE] [--scan-seconds N] [--watch] [--json]
//                    [--no-bluetooth] [--version]
//     trovalin_check register|unregister|is-registered|registry-runtime|steamvr-name ...
//                    (check/registration.h)
//
// Exit codes (check/exit_codes.h): 0 every check passed, 1 a check failed, 2 bad usage or an
// internal error; the registration commands' as check/registration.h says.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "ble/api/ble_api.h"
#include "check/ble_checks.h"
#include "check/exit_codes.h"
#include "check/json_report.h"
#include "check/path_registry.h"
#include "check/registration.h"
#include "check/steamvr_checks.h"
#include "check/terminal_report.h"
#include "generated/trovalin_version.h"
#include "platform/console.h"
#include "platform/program_file.h"

namespace {

namespace fs = std::filesystem;
using namespace trovalin::check;

constexpr char kDescription[] =
    "Checks, without SteamVR, what the Trovalin M9 driver needs: the driver folder complete and\n"
    "registered with SteamVR, then the Bluetooth side through the driver's own Bluetooth LE code\n"
    "(the system's Bluetooth service, the adapter, a scan for the pistol, the connection and the\n"
    "subscription to its buttons). Each failed check says what to do about it. With --watch the\n"
    "pistol's button presses are shown as they come, until Ctrl-C. Exit code 0 when every check\n"
    "passed, 1 when one failed, 2 for bad usage or an internal error.\n";

constexpr char kFooter[] =
    "Registration (what install-driver uses when SteamVR's vrpathreg is not found):\n"
    "  trovalin_check register FOLDER [--registry FILE]\n"
    "  trovalin_check unregister FOLDER [--registry FILE]\n"
    "  trovalin_check is-registered FOLDER [--registry FILE]\n"
    "  trovalin_check registry-runtime [--registry FILE]\n"
    "  trovalin_check steamvr-name FOLDER";

struct Options {
    std::string driverFolder;
    std::string registry;
    double scanSeconds = 5;
    bool watch = false;
    bool json = false;
    bool noBluetooth = false;
};

// The driver folder beside this program, as in a release archive and an installation, or the one
// the build staged (<build>/bin/trovalin_check beside <build>/drivers/trovalin_m9). When neither
// exists, the first, so that the folder check says where it looked.
fs::path DefaultDriverFolder() {
    const fs::path program = platform::ProgramFile();
    if (program.empty()) {
        // Without the program's own path the bare name is left, which is relative to the working
        // directory.
        return fs::path(TROVALIN_DRIVER_NAME);
    }
    const fs::path folder = program.parent_path();
    fs::path beside = folder / TROVALIN_DRIVER_NAME;
    fs::path built = folder.parent_path() / "drivers" / TROVALIN_DRIVER_NAME;
    std::error_code error;
    // The folder beside the program wins when both exist. The error_code overloads make a folder
    // that cannot be looked at count as absent instead of throwing.
    if (!fs::is_directory(beside, error) && fs::is_directory(built, error)) {
        return built;
    }
    return beside;
}

std::string Utf8(const fs::path& path) {
    // u8string gives char8_t text, which does not convert to std::string; the bytes are copied
    // over one by one.
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// Moves the status line's spinner on a few times a second while the checks run.
class SpinnerTicker {
public:
    // The thread starts here and calls Tick on the report while the checks report from the thread
    // that made this object. The report must outlive the ticker.
    explicit SpinnerTicker(TerminalReport& report)
        : thread_([this, &report](const std::stop_token& stop) {
              std::unique_lock lock(mutex_);
              // The predicate is always false, so the wait returns false both after 100 ms and on
              // a stop request, and this condition never ends the loop; the test inside does.
              // Because the wait is given the stop token, a stop wakes it at once and the
              // destructor does not sit out the interval.
              while (!wake_.wait_for(lock, stop, std::chrono::milliseconds(100),
                                     [] { return false; })) {
                  if (stop.stop_requested()) {
                      return;
                  }
                  report.Tick();
              }
          }) {}

private:
    // Needed only for the wait; it guards no data.
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::jthread thread_;  // last: stopped and joined before the members it uses go
};

int RunChecks(const Options& options) {
    // Comes before any check, so that a stop requested during the first ones is already noticed.
    platform::WatchStopRequests();
    SteamVrCheckOptions steamVr;
    // A folder given by the user is tidied as text only, without looking at the disk: "a/./b/../c"
    // becomes "a/c".
    steamVr.driverFolder = options.driverFolder.empty()
                               ? DefaultDriverFolder()
                               : PathFromUtf8(options.driverFolder).lexically_normal();
    const RunDescription run{"trovalin_check",
                             TROVALIN_VERSION,
                             TROVALIN_CHECK_PLATFORM,
                             TROVALIN_CHECK_BLE_BACKEND,
                             UtcTimestamp(std::chrono::system_clock::now()),
                             Utf8(steamVr.driverFolder)};
    steamVr.registry = options.registry;
    BleCheckOptions bluetooth;
    // Fractions of a second survive down to the millisecond: 2.5 becomes 2500 ms. The option's
    // range check has already limited the value to 0.5 to 600 seconds.
    bluetooth.scanTime = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(options.scanSeconds));
    bluetooth.watch = options.watch;
    bluetooth.stopRequested = [] { return platform::StopRequested(); };

    // Both output forms run the checks through this, so they differ only in the observer.
    const auto runAll = [&](Observer& observer) {
        bool passed = RunSteamVrChecks(steamVr, observer);
        if (!options.noBluetooth && !platform::StopRequested()) {
            // RunBleChecks stands to the left of && so that it runs even when a SteamVR check
            // failed; with the operands swapped, one failure there would hide all Bluetooth
            // findings.
            passed =
                RunBleChecks(trovalin::ble::SystemBluetoothLE(), bluetooth, observer) && passed;
        }
        return passed;
    };
    // A stop request ends a watch as planned; before that it leaves checks unrun.
    const auto cutShort = [&] { return platform::StopRequested() && !options.watch; };

    if (options.json) {
        JsonReport report;
        // cutShort is asked after the checks have run, so a stop that came during them turns the
        // result to failed.
        const bool passed = runAll(report) && !cutShort();
        // Names heard on the air are not always valid UTF-8: such bytes are written as U+FFFD.
        std::cout << report.Document(run, passed)
                         .dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
                  << std::endl;
        return passed ? kExitPassed : kExitFailed;
    }

    TerminalStyle style;
    // Output to a file or a pipe keeps the style's defaults, and the console is asked for escapes
    // and UTF-8 only when it is a terminal.
    if (platform::StandardOutputIsTerminal()) {
        style.live = platform::EnableTerminalEscapes();
        style.unicode = platform::EnableUtf8Output();
        style.columns = platform::TerminalColumns();
    }
    TerminalReport report(std::cout, style);
    report.Note(run.program + " " + run.version + " (" + run.platform + ", Bluetooth LE backend " +
                run.backend + ")\nDriver folder: " + run.driverFolder + "\n");
    bool passed;
    {
        // The ticker exists only for live output. The end of this block stops and joins its
        // thread, so no tick can fall between the lines written below.
        std::optional<SpinnerTicker> ticker;
        if (style.live) {
            ticker.emplace(report);
        }
        passed = runAll(report);
    }
    if (cutShort()) {
        report.Note(std::string("\nStopped (") + platform::StopRequestName() +
                    ") before every check ran.");
        // The checks that did run may all have passed, but the others are unknown, so the exit
        // code must not say that everything passed.
        passed = false;
    }
    report.Summary();
    return passed ? kExitPassed : kExitFailed;
}

int Main(int argc, char** argv) {
    CLI::App app(kDescription, "trovalin_check");
    app.footer(kFooter);
    app.set_version_flag("--version", std::string("trovalin_check ") + TROVALIN_VERSION);
    Options options;
    app.add_option("--driver-folder", options.driverFolder,
                   "The driver folder to check (default: trovalin_m9 beside this program)")
        ->type_name("DIR");
    app.add_option("--registry", options.registry,
                   "The OpenVR path registry file (default: the one SteamVR uses)")
        ->type_name("FILE");
    app.add_option("--scan-seconds", options.scanSeconds, "How long the scan listens, in seconds")
        ->type_name("N")
        ->check(CLI::Range(0.5, 600.0))
        ->capture_default_str();
    app.add_flag("--watch", options.watch,
                 "After the subscription, show every notification from the pistol until Ctrl-C");
    app.add_flag("--json", options.json,
                 "Write one JSON document with every finding to standard output, for bug reports");
    app.add_flag("--no-bluetooth", options.noBluetooth, "Check only the SteamVR side");
    // Taken before RegistrationCommands is given the app, so the list holds the options of the
    // checks and none that it may add. It is used below to refuse them beside a registration
    // command.
    const std::vector<CLI::Option*> checkOptions = app.get_options();
    const RegistrationCommands registration(app);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& request) {
        // CLI11's help and version requests derive from ParseError, so they have to be caught
        // before it; otherwise asking for help would end as bad usage. For them exit prints the
        // text and returns 0.
        return app.exit(request);
    } catch (const CLI::CallForVersion& request) {
        return app.exit(request);
    } catch (const CLI::ParseError& error) {
        // Once a registration command was chosen, its own code words the refusal and picks the
        // exit code.
        if (registration.Chosen()) {
            return registration.RefuseUsage(error, std::cerr);
        }
        // Called for the message it prints. CLI11's own error number is dropped, because callers
        // are promised kExitUsage.
        app.exit(error);
        return kExitUsage;
    }
    if (!registration.Chosen()) {
        return RunChecks(options);
    }
    // The parser accepts an option of the checks together with a registration command. Refusing it
    // here, before Run, keeps the command from going ahead while the option is silently ignored.
    for (const CLI::Option* option : checkOptions) {
        if (option->count() > 0) {
            return registration.RefuseUsage(
                option->get_name() + " is an option of the checks, not of this command", std::cerr);
        }
    }
    return registration.Run(std::cout, std::cerr);
}

}  // namespace

int main(int argc, char** argv) {
    // The last stop for exceptions: each one becomes a line on standard error and the exit code 2,
    // so an internal error is not mistaken for a failed check, which gives 1.
    try {
        return Main(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "trovalin_check: internal error: %s\n", error.what());
    } catch (...) {
        std::fprintf(stderr, "trovalin_check: internal error\n");
    }
    return trovalin::check::kExitUsage;
}
