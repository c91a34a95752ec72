/*
 * Turns the chosen subcommand into a lookup or an edit of the path registry. The constructor adds
 * a CLI11 subcommand for each row of kShapes and binds its arguments to a Command, which the
 * parser must have filled before Run reads it. Run checks the command line, then prints a folder's
 * name or loads the registry and passes it to the function for the kind. Edits are made in memory
 * and reach the disk only in the last step, so an earlier failure leaves the file alone. Answers
 * go to out and complaints to err.
 */
#include "check/registration.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "check/exit_codes.h"
#include "check/path_registry.h"
#include "check/steamvr_folder_name.h"

namespace trovalin::check {
namespace fs = std::filesystem;

namespace {

// Written apart from kShapes, so a new command needs a line here as well as a row there.
constexpr char kUsage[] =
    "usage: trovalin_check register FOLDER [--registry FILE]\n"
    "       trovalin_check unregister FOLDER [--registry FILE]\n"
    "       trovalin_check is-registered FOLDER [--registry FILE]\n"
    "       trovalin_check registry-runtime [--registry FILE]\n"
    "       trovalin_check steamvr-name FOLDER\n";

// A new kind can be reached only through a row in kShapes, and needs a case in RunOnRegistry
// unless Run answers it first, as it does SteamVrName.
enum class Kind { Register, Unregister, IsRegistered, RegistryRuntime, SteamVrName };

struct Shape {
    Kind kind;
    const char* name;
    const char* description;
    // With takesRegistry, decides which arguments the constructor binds; Complaint also uses it to
    // demand a folder.
    bool takesFolder;
    bool takesRegistry;
};

// Each Command points at its row here, which works because the array lives as long as the program.
constexpr Shape kShapes[] = {
    {Kind::Register, "register",
     "Registers FOLDER with SteamVR in its path registry (0 done, 1 refused, 2 bad usage)", true,
     true},
    {Kind::Unregister, "unregister",
     "Takes FOLDER out of SteamVR's path registry (0 done, 1 refused, 2 bad usage)", true, true},
    {Kind::IsRegistered, "is-registered",
     "Whether FOLDER is registered (0 yes, 1 no, 2 bad usage or an unreadable registry)", true,
     true},
    {Kind::RegistryRuntime, "registry-runtime",
     "SteamVR's folders from the path registry, one a line (2: an unreadable registry)", false,
     true},
    {Kind::SteamVrName, "steamvr-name",
     "The name to give SteamVR for FOLDER (2 when it has none, and why)", true, false},
};

// What a command line names that the commands take no option of that name, and no argument.
bool LooksLikeAnOption(const std::string& arg) {
    // A lone "-" has size 1 and passes as an argument, while "-x" and "--foo" count as options. A
    // folder that starts with a dash can be given as "./-x".
    return arg.size() > 1 && arg[0] == '-';
}

bool Edits(Kind kind) {
    return kind == Kind::Register || kind == Kind::Unregister;
}

}  // namespace

// A command's subcommand and what the parser put in its folder and --registry.
struct RegistrationCommands::Command {
    const Shape* shape = nullptr;
    CLI::App* app = nullptr;
    // The parser writes into folder and registry through references taken in the constructor, so a
    // Command must stay at its address once its options are added.
    std::string folder;
    std::string registry;
    // Stays null for a command that takes no --registry.
    CLI::Option* registryOption = nullptr;
};

namespace {

using Command = RegistrationCommands::Command;

// Empty for a command line of the command's own shape, otherwise what is wrong with it.
std::string Complaint(const Command& command) {
    if (LooksLikeAnOption(command.folder)) {
        return "unknown option " + command.folder;
    }
    // The parser lets extras through, so they turn up here: in `register a b`, a fills FOLDER and
    // b is reported as unexpected. Only the first is named.
    const std::vector<std::string> extra = command.app->remaining();
    if (!extra.empty()) {
        return (LooksLikeAnOption(extra.front()) ? "unknown option " : "unexpected argument ") +
               extra.front();
    }
    // The parser accepts a repeated option and keeps the last value, so only the count shows it:
    // `--registry a --registry b` counts 2 and is refused instead of quietly using b.
    if (command.registryOption != nullptr && command.registryOption->count() > 1) {
        return "--registry given twice";
    }
    // An empty value would otherwise look like no option at all, and RegistryFile would fall back
    // to the default registry.
    if (command.registryOption != nullptr && command.registryOption->count() == 1 &&
        command.registry.empty()) {
        return "--registry needs a file";
    }
    // Tested after the extras, so `register --foo` is told about --foo and not about the folder it
    // also lacks.
    if (command.shape->takesFolder && command.folder.empty()) {
        return std::string(command.shape->name) + " needs a driver folder";
    }
    return {};
}

int PrintSteamVrName(const Command& command, const FolderNaming& naming, std::ostream& out,
                     std::ostream& err) {
    const SteamVrFolderName chosen = NameForSteamVr(PathFromUtf8(command.folder), naming);
    // An empty name means refusal, with the reason in refusal; Register relies on the same
    // convention.
    if (chosen.name.empty()) {
        err << "trovalin_check steamvr-name: " << chosen.refusal << "\n";
        return kExitUsage;
    }
    out << PathToUtf8(chosen.name) << "\n";
    return kExitDone;
}

// The registry file the command works on, made absolute: the one it names, or the one the OpenVR
// loader reads. Empty, and said on err, when there is none.
fs::path RegistryFile(const Command& command, std::ostream& err) {
    fs::path file;
    if (!command.registry.empty()) {
        file = PathFromUtf8(command.registry);
    } else {
        std::string reason;
        file = DefaultPathRegistryFile(reason);
        // The reason is known only here, so it is reported here; RunOnRegistry takes the empty
        // path as a failure already explained.
        if (file.empty()) {
            err << "trovalin_check " << command.shape->name
                << ": cannot tell where SteamVR's path registry is: " << reason
                << "; name it with --registry FILE\n";
            return file;
        }
    }
    std::error_code error;
    // Messages then show the full path: `--registry a.vrpath` run in /tmp becomes /tmp/a.vrpath.
    // If the current folder cannot be told, the name is used as given.
    const fs::path absolute = fs::absolute(file, error);
    return error ? file : absolute;
}

// Reports a failure itself, so its callers only choose the exit code. The registry's reason
// continues a sentence, hence its place right after the file's name.
bool Save(PathRegistry& registry, const Command& command, const std::string& fileText,
          std::ostream& err) {
    std::string reason;
    if (registry.Save(reason)) {
        return true;
    }
    err << "trovalin_check " << command.shape->name << ": the path registry " << fileText << " "
        << reason << "; it was left as it was\n";
    return false;
}

int AnswerIsRegistered(const PathRegistry& registry, const fs::path& folder,
                       const std::string& fileText, std::ostream& out) {
    // Finds an entry under the short name too, because RunOnRegistry has set the lookup. Both
    // outcomes are answers and go to out; the exit code tells them apart.
    const bool registered = registry.Contains(folder);
    out << (registered ? "registered: " : "not registered: ") << PathToUtf8(folder) << " in "
        << fileText << "\n";
    return registered ? kExitRegistered : kExitNotRegistered;
}

int Register(PathRegistry& registry, const Command& command, const fs::path& folder,
             const std::string& fileText, const FolderNaming& naming, std::ostream& out,
             std::ostream& err) {
    const std::string folderText = PathToUtf8(folder);
    std::error_code error;
    // The error_code form does not throw: a folder that is missing or cannot be read simply counts
    // as holding no manifest. Unregister makes no such test, so a deleted folder can still be
    // taken out.
    if (!fs::is_regular_file(folder / "driver.vrdrivermanifest", error)) {
        err << "trovalin_check register: " << folderText
            << " is not a driver folder: it holds no driver.vrdrivermanifest\n";
        return kExitUsage;
    }
    const SteamVrFolderName chosen = NameForSteamVr(folder, naming);
    if (chosen.name.empty()) {
        err << "trovalin_check register: " << chosen.refusal << "\n";
        return kExitUsage;
    }
    const std::string chosenText = PathToUtf8(chosen.name);
    // Both tests are needed. With the long and the short name listed, the wanted name is there but
    // the count is 2, so the list is still reduced to one entry. With only the other name listed,
    // the count is 1 but Lists is false. When both hold, nothing is written.
    if (registry.Lists(chosen.name) && registry.EntriesOf(folder).size() == 1) {
        out << "already registered: " << chosenText << " in " << fileText << "\n";
        return kExitDone;
    }
    // Under this name only: an entry under the other one goes (SteamVR cannot load from it).
    registry.Remove(folder);
    // Must follow Remove: Add does nothing while any spelling of the folder is listed, and a later
    // Remove would take out the new entry as well.
    registry.Add(chosen.name);
    if (!Save(registry, command, fileText, err)) {
        return kExitRefused;
    }
    out << "registered " << chosenText << " in " << fileText;
    // folder is already in its normal form, so a difference means that another name was chosen.
    if (chosenText != folderText) {
        out << " (the short name of " << folderText
            << ": SteamVR cannot load a driver from a path with letters outside ASCII)";
    }
    out << "\n";
    return kExitDone;
}

int Unregister(PathRegistry& registry, const Command& command, const fs::path& folder,
               const std::string& fileText, std::ostream& out, std::ostream& err) {
    const std::string folderText = PathToUtf8(folder);
    // Nothing to remove counts as done, so the command can be repeated. It returns before saving,
    // so a registry file that does not exist is not created.
    if (!registry.Remove(folder)) {
        out << "was not registered: " << folderText << " in " << fileText << "\n";
        return kExitDone;
    }
    if (!Save(registry, command, fileText, err)) {
        return kExitRefused;
    }
    out << "unregistered " << folderText << " from " << fileText << "\n";
    return kExitDone;
}

// The commands that read the path registry, and those that edit it.
int RunOnRegistry(const Command& command, const FolderNaming& naming, std::ostream& out,
                  std::ostream& err) {
    const Kind kind = command.shape->kind;
    // The reading commands cannot use the refused code here, since 1 is already is-registered's
    // answer for "not registered".
    const int unreadable = Edits(kind) ? kExitRefused : kExitUsage;
    const fs::path file = RegistryFile(command, err);
    if (file.empty()) {
        return unreadable;
    }
    const std::string fileText = PathToUtf8(file);

    PathRegistry registry;
    // Has to come before the lookups and edits below, or an entry under the folder's short name
    // would go unnoticed.
    registry.SetShortNames(naming.shortName);
    std::string reason;
    // Returning here keeps a registry that failed to load from being saved over the file. A
    // missing file is no failure and loads as empty.
    if (!registry.Load(file, reason)) {
        err << "trovalin_check " << command.shape->name << ": the path registry " << fileText << " "
            << reason << (Edits(kind) ? "; it was left as it was\n" : "\n")
            << "SteamVR cannot read it either. Repair the file (it is JSON), or move it away and "
               "start SteamVR once, which writes a new one; then run this again.\n";
        return unreadable;
    }
    // Answered before the folder is looked at, as this command has none. An empty list prints
    // nothing and still succeeds.
    if (kind == Kind::RegistryRuntime) {
        for (const std::string& runtime : registry.Runtimes()) {
            out << runtime << "\n";
        }
        return kExitDone;
    }

    const fs::path folder = NormalFolder(PathFromUtf8(command.folder));
    switch (kind) {
        case Kind::IsRegistered:
            return AnswerIsRegistered(registry, folder, fileText, out);
        case Kind::Register:
            return Register(registry, command, folder, fileText, naming, out, err);
        case Kind::Unregister:
            return Unregister(registry, command, folder, fileText, out, err);
        // Neither kind gets here: one returned above, the other is answered in Run. Without a
        // default, a compiler can warn of a new Kind left out.
        case Kind::RegistryRuntime:
        case Kind::SteamVrName:
            break;
    }
    return kExitUsage;
}

}  // namespace

RegistrationCommands::RegistrationCommands(CLI::App& app) : app_(app) {
    // One command at a time: a second command's name is an argument too many of the first.
    app.require_subcommand(0, 1);
    for (const Shape& shape : kShapes) {
        auto command = std::make_unique<Command>();
        command->shape = &shape;
        command->app = app.add_subcommand(shape.name, shape.description);
        // A folder such as /opt/driver is no option, on Windows either.
        command->app->allow_windows_style_options(false);
        // What the command does not take is refused by Run, in the commands' own words.
        command->app->allow_extras();
        // Not marked as required, so a missing folder reaches Complaint and is reported in its
        // words.
        if (shape.takesFolder) {
            command->app->add_option("FOLDER", command->folder, "The driver folder");
        }
        if (shape.takesRegistry) {
            command->registryOption =
                command->app
                    ->add_option("--registry", command->registry,
                                 "The OpenVR path registry file (default: the one SteamVR uses)")
                    ->type_name("FILE")
                    ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        }
        // Moves only the pointer; the Command stays in place, so the parser's references hold
        // while the vector grows.
        commands_.push_back(std::move(command));
    }
}

// Defined here because destroying the unique_ptrs needs the full Command type, which the header
// only declares.
RegistrationCommands::~RegistrationCommands() = default;

const RegistrationCommands::Command* RegistrationCommands::ChosenCommand() const {
    // Without arguments get_subcommands gives those found on the command line, not all that were
    // added. Matching by address skips subcommands that were added elsewhere.
    for (const CLI::App* chosen : app_.get_subcommands()) {
        for (const auto& command : commands_) {
            if (command->app == chosen) {
                return command.get();
            }
        }
    }
    return nullptr;
}

bool RegistrationCommands::Chosen() const {
    return ChosenCommand() != nullptr;
}

int RegistrationCommands::Run(std::ostream& out, std::ostream& err) const {
    const Command* command = ChosenCommand();
    if (command == nullptr) {
        err << kUsage;
        return kExitUsage;
    }
    // Comes first, so a malformed command line is refused before any folder or registry is
    // touched.
    if (const std::string complaint = Complaint(*command); !complaint.empty()) {
        return RefuseUsage(complaint, err);
    }
    const FolderNaming naming = SystemFolderNaming();
    if (command->shape->kind == Kind::SteamVrName) {
        return PrintSteamVrName(*command, naming, out, err);
    }
    return RunOnRegistry(*command, naming, out, err);
}

int RegistrationCommands::RefuseUsage(const CLI::ParseError& error, std::ostream& err) const {
    // --registry is the commands' one option with a value: a mismatch is its file missing (or
    // empty, which CLI11 takes for missing).
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
        return RefuseUsage("--registry needs a file", err);
    }
    return RefuseUsage(error.what(), err);
}

int RegistrationCommands::RefuseUsage(std::string_view complaint, std::ostream& err) const {
    err << "trovalin_check";
    // The parse may have failed before a command was recognised; the message then names only the
    // program.
    if (const Command* command = ChosenCommand(); command != nullptr) {
        err << " " << command->shape->name;
    }
    err << ": " << complaint << "\n" << kUsage;
    return kExitUsage;
}

}  // namespace trovalin::check
