#include "check/registration.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "check/path_registry.h"
#include "check/steamvr_folder_name.h"

namespace trovalin::check {
namespace fs = std::filesystem;

namespace {

constexpr char kUsage[] =
    "usage: trovalin_check register FOLDER [--registry FILE]\n"
    "       trovalin_check unregister FOLDER [--registry FILE]\n"
    "       trovalin_check is-registered FOLDER [--registry FILE]\n"
    "       trovalin_check registry-runtime [--registry FILE]\n"
    "       trovalin_check steamvr-name FOLDER\n";

struct Command {
    std::string name;
    std::optional<std::string> folder;
    std::optional<std::string> registry;
};

// False, with the complaint, for anything but the command's own shape.
bool Parse(const std::vector<std::string>& args, Command& command, std::string& complaint) {
    command.name = args.at(0);
    const bool wantsFolder = command.name != "registry-runtime";
    const bool takesRegistry = command.name != "steamvr-name";
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (takesRegistry && (arg == "--registry" || arg.rfind("--registry=", 0) == 0)) {
            if (command.registry) {
                complaint = "--registry given twice";
                return false;
            }
            if (arg == "--registry") {
                if (i + 1 >= args.size()) {
                    complaint = "--registry needs a file";
                    return false;
                }
                command.registry = args[++i];
            } else {
                command.registry = arg.substr(std::string("--registry=").size());
            }
            if (command.registry->empty()) {
                complaint = "--registry needs a file";
                return false;
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            complaint = "unknown option " + arg;
            return false;
        } else if (wantsFolder && !command.folder) {
            command.folder = arg;
        } else {
            complaint = "unexpected argument " + arg;
            return false;
        }
    }
    if (wantsFolder && (!command.folder || command.folder->empty())) {
        complaint = command.name + " needs a driver folder";
        return false;
    }
    return true;
}

}  // namespace

bool IsRegistrationCommand(std::string_view name) {
    return name == "register" || name == "unregister" || name == "is-registered" ||
           name == "registry-runtime" || name == "steamvr-name";
}

int RunRegistrationCommand(const std::vector<std::string>& args, std::ostream& out,
                           std::ostream& err) {
    if (args.empty() || !IsRegistrationCommand(args[0])) {
        err << kUsage;
        return 2;
    }
    if (args.size() > 1 && (args[1] == "--help" || args[1] == "-h")) {
        out << kUsage;
        return 0;
    }
    Command command;
    std::string complaint;
    if (!Parse(args, command, complaint)) {
        err << "trovalin_check " << args[0] << ": " << complaint << "\n" << kUsage;
        return 2;
    }

    const FolderNaming naming = SystemFolderNaming();
    if (command.name == "steamvr-name") {
        const SteamVrFolderName chosen = NameForSteamVr(PathFromUtf8(*command.folder), naming);
        if (chosen.name.empty()) {
            err << "trovalin_check steamvr-name: " << chosen.refusal << "\n";
            return 2;
        }
        out << PathToUtf8(chosen.name) << "\n";
        return 0;
    }

    fs::path file;
    if (command.registry) {
        file = PathFromUtf8(*command.registry);
    } else {
        std::string reason;
        file = DefaultPathRegistryFile(reason);
        if (file.empty()) {
            err << "trovalin_check " << command.name
                << ": cannot tell where SteamVR's path registry is: " << reason
                << "; name it with --registry FILE\n";
            return command.name == "register" || command.name == "unregister" ? 1 : 2;
        }
    }
    {
        std::error_code error;
        const fs::path absolute = fs::absolute(file, error);
        if (!error) {
            file = absolute;
        }
    }
    const std::string fileText = PathToUtf8(file);

    PathRegistry registry;
    registry.SetShortNames(naming.shortName);
    std::string reason;
    const bool editing = command.name == "register" || command.name == "unregister";
    if (!registry.Load(file, reason)) {
        err << "trovalin_check " << command.name << ": the path registry " << fileText << " "
            << reason << (editing ? "; it was left as it was\n" : "\n")
            << "SteamVR cannot read it either. Repair the file (it is JSON), or move it away and "
               "start SteamVR once, which writes a new one; then run this again.\n";
        return editing ? 1 : 2;
    }

    if (command.name == "registry-runtime") {
        for (const std::string& runtime : registry.Runtimes()) {
            out << runtime << "\n";
        }
        return 0;
    }

    const fs::path folder = NormalFolder(PathFromUtf8(*command.folder));
    const std::string folderText = PathToUtf8(folder);

    if (command.name == "is-registered") {
        const bool registered = registry.Contains(folder);
        out << (registered ? "registered: " : "not registered: ") << folderText << " in "
            << fileText << "\n";
        return registered ? 0 : 1;
    }

    SteamVrFolderName chosen;
    std::string chosenText;
    if (command.name == "register") {
        std::error_code error;
        if (!fs::is_regular_file(folder / "driver.vrdrivermanifest", error)) {
            err << "trovalin_check register: " << folderText
                << " is not a driver folder: it holds no driver.vrdrivermanifest\n";
            return 2;
        }
        chosen = NameForSteamVr(folder, naming);
        if (chosen.name.empty()) {
            err << "trovalin_check register: " << chosen.refusal << "\n";
            return 2;
        }
        chosenText = PathToUtf8(chosen.name);
        if (registry.Lists(chosen.name) && registry.EntriesOf(folder).size() == 1) {
            out << "already registered: " << chosenText << " in " << fileText << "\n";
            return 0;
        }
        // Under this name only: an entry under the other one goes (SteamVR cannot load from it).
        registry.Remove(folder);
        registry.Add(chosen.name);
    } else if (!registry.Remove(folder)) {
        out << "was not registered: " << folderText << " in " << fileText << "\n";
        return 0;
    }

    if (!registry.Save(reason)) {
        err << "trovalin_check " << command.name << ": the path registry " << fileText << " "
            << reason << "; it was left as it was\n";
        return 1;
    }
    if (command.name == "register") {
        out << "registered " << chosenText << " in " << fileText;
        if (chosenText != folderText) {
            out << " (the short name of " << folderText
                << ": SteamVR cannot load a driver from a path with letters outside ASCII)";
        }
        out << "\n";
    } else {
        out << "unregistered " << folderText << " from " << fileText << "\n";
    }
    return 0;
}

}  // namespace trovalin::check
