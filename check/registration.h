// Registering the driver folder with SteamVR by editing the OpenVR path registry's
// external_drivers list, and what the install-driver scripts ask about the registry:
//
//   trovalin_check register FOLDER [--registry FILE]
//   trovalin_check unregister FOLDER [--registry FILE]
//       0: done, or already so; 1: refused (the registry cannot be read, parsed or written; it is
//       left as it was); 2: bad usage (for register: FOLDER holds no driver.vrdrivermanifest).
//   trovalin_check is-registered FOLDER [--registry FILE]
//       0: registered; 1: not registered; 2: bad usage, or the registry cannot be read.
//   trovalin_check registry-runtime [--registry FILE]
//       SteamVR's folders from the registry's "runtime" list, one a line (none: nothing);
//       0, or 2 when the registry cannot be read.
//   trovalin_check steamvr-name FOLDER
//       the name to give SteamVR for FOLDER: its normal form, or on Windows, for a path with
//       letters outside ASCII, its short name; 0, or 2 when it has none (the reason, and where to
//       move it).
//
// register registers under that name (an entry under the folder's other name goes); unregister
// and is-registered know an entry by either name.
// Without --registry the file is the one the OpenVR loader reads (VR_PATHREG_OVERRIDE first).
#pragma once

#include <memory>
#include <ostream>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

namespace trovalin::check {

// The commands above as subcommands of the program's command line, which parses them with the
// rest of it. Exit codes: check/exit_codes.h.
class RegistrationCommands {
public:
    // Adds the commands to app, which outlives this.
    explicit RegistrationCommands(CLI::App& app);
    ~RegistrationCommands();
    RegistrationCommands(const RegistrationCommands&) = delete;
    RegistrationCommands& operator=(const RegistrationCommands&) = delete;

    // Whether the command line names one of the commands; also while its parse is failing.
    bool Chosen() const;

    // Runs the command the parsed command line names; returns the program's exit code.
    int Run(std::ostream& out, std::ostream& err) const;

    // Says why the command line that names a command cannot run (the parser's error, or a
    // complaint of the caller's), with the commands' usage; returns kExitUsage.
    int RefuseUsage(const CLI::ParseError& error, std::ostream& err) const;
    int RefuseUsage(std::string_view complaint, std::ostream& err) const;

    // One command's subcommand and the arguments the parser gave it (check/registration.cpp).
    struct Command;

private:
    const Command* ChosenCommand() const;

    CLI::App& app_;
    std::vector<std::unique_ptr<Command>> commands_;
};

}  // namespace trovalin::check
