/*
 * Runs six checks on a SteamVR driver installation: the folder's contents, the client library, a
 * trial start of the relay, the registration, other copies of the driver, and the shared pose
 * block. Each check gets a CheckItem from Reporter::Start, fills in outcome, detail, remedy and
 * data, and hands it to Reporter::Finish exactly once, early returns included. The Reporter passes
 * both events to the observer and remembers whether a check failed, which decides the final
 * result. The path registry is loaded once, by CheckRegistration, and goes on to CheckOtherCopies
 * in a RegistryView, so those two must run in that order.
 */
#include "check/steamvr_checks.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "check/path_registry.h"
#include "check/relay_advice.h"
#include "check/shell_words.h"
#include "check/steamvr_folder_name.h"
#include "platform/process.h"
#include "platform/run_program.h"
#include "platform/shared_memory.h"
#include "shared/pose_block.h"
#include "shared/product_names.h"
#include "shared/standin_marker.h"

namespace trovalin::check {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Compared with the name in a manifest, and also with folder names: CheckOtherCopies looks for it
// under SteamVR's drivers folder and at the end of registered paths that no longer exist.
constexpr char kDriverName[] = "trovalin_m9";
constexpr char kManifestName[] = "driver.vrdrivermanifest";
constexpr char kInputProfile[] = "resources/input/trovalin_m9_controller_profile.json";

// Reads the whole file as raw bytes, so it serves for JSON and for the client library alike. A
// file that cannot be opened gives false and leaves the text as it was; an empty file gives true
// and an empty text.
bool ReadFile(const fs::path& file, std::string& text) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return false;
    }
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// The driver name a folder's manifest gives; empty when it has none that parses.
std::string ManifestDriverName(const fs::path& folder) {
    std::string text;
    if (!ReadFile(folder / kManifestName, text)) {
        return {};
    }
    // The arguments after the text are no callback, no exceptions, and comments allowed. Text that
    // does not parse gives a discarded value, which is not an object, so the test below covers it
    // too.
    const ordered_json manifest = ordered_json::parse(text, nullptr, false, true);
    if (!manifest.is_object() || !manifest.contains("name") || !manifest["name"].is_string()) {
        return {};
    }
    return manifest["name"].get<std::string>();
}

// Stands between the checks and the observer and keeps the one state they share, whether something
// has failed. It holds the observer by reference, so the observer must outlive it.
class Reporter {
public:
    explicit Reporter(Observer& observer) : observer_(observer) {}

    // Tells the observer before the check does its work, so that a slow one, such as the relay's
    // start, can be shown while it runs. The item comes back with only its id and title set; the
    // outcome is the check's to fill in.
    CheckItem Start(const char* id, const char* title) {
        observer_.Started(id, title);
        CheckItem item;
        item.id = id;
        item.title = title;
        return item;
    }
    void Finish(const CheckItem& item) {
        // Once set, this stays set: a later check that passes does not undo an earlier failure. A
        // warning or a skipped check leaves it alone.
        failed_ = failed_ || item.outcome == Outcome::Failed;
        observer_.Finished(item);
    }
    bool Failed() const { return failed_; }

private:
    Observer& observer_;
    bool failed_ = false;
};

std::string Text(const fs::path& path) {
    return PathToUtf8(path);
}

// The manifest, the driver library, the relay and the input profile. (The client library beside
// the relay has a check of its own.)
void CheckDriverFolder(const fs::path& folder, Reporter& reporter) {
    CheckItem item = reporter.Start("driver_folder", "The driver folder is complete");
    item.data["folder"] = Text(folder);
    const std::string reinstall =
        "Unpack the release archive again and use its trovalin_m9 folder as it is, or name the "
        "right folder with --driver-folder.";
    // With an error code the file system tests return false instead of throwing, so a folder that
    // cannot be examined is reported like one that is not there.
    std::error_code error;
    if (folder.empty() || !fs::is_directory(folder, error)) {
        item.outcome = Outcome::Failed;
        item.detail = folder.empty() ? "no driver folder was given or found"
                                     : "there is no folder at " + Text(folder);
        item.remedy = reinstall;
        reporter.Finish(item);
        return;
    }

    // Problems are gathered rather than ending the check at the first, so that one run names
    // everything that has to be put right.
    std::vector<std::string> problems;
    std::string text;
    if (!ReadFile(folder / kManifestName, text)) {
        problems.push_back(std::string(kManifestName) + " is missing");
    } else {
        // Parsed without exceptions and with comments allowed, as in ManifestDriverName, but here
        // each way of being wrong gets its own message. The type of "name" is tested before it is
        // read as a string, since get would throw on another type.
        const ordered_json manifest = ordered_json::parse(text, nullptr, false, true);
        if (manifest.is_discarded() || !manifest.is_object()) {
            problems.push_back(std::string(kManifestName) + " is not valid JSON");
        } else if (!manifest.contains("name") || !manifest["name"].is_string()) {
            problems.push_back(std::string(kManifestName) + " names no driver");
        } else if (manifest["name"] != kDriverName) {
            problems.push_back(std::string(kManifestName) + " names the driver \"" +
                               manifest["name"].get<std::string>() + "\", not \"" + kDriverName +
                               "\"");
        }
    }
    // Only for the messages, with forward slashes on both systems; the path that is tested below
    // is put together by the file system library.
    const std::string bin = std::string("bin/") + trovalin::kDriverBinFolder + "/";
    for (const char* name : {trovalin::kDriverLibraryName, trovalin::kRelayExecutableName}) {
        if (!fs::is_regular_file(folder / "bin" / trovalin::kDriverBinFolder / name, error)) {
            problems.push_back(bin + name + " is missing");
        }
    }
    // Takes the place of the manifest's text, which is no longer needed. The profile is only
    // tested for being JSON, comments allowed; its contents are not compared with anything.
    if (!ReadFile(folder / kInputProfile, text)) {
        problems.push_back(std::string(kInputProfile) + " is missing");
    } else if (!nlohmann::json::accept(text, true)) {
        problems.push_back(std::string(kInputProfile) + " is not valid JSON");
    }

    item.data["problems"] = problems;
    if (problems.empty()) {
        item.outcome = Outcome::Passed;
        item.detail = "everything SteamVR loads is in " + Text(folder);
    } else {
        item.outcome = Outcome::Failed;
        // The detail names only the first problem and the lines carry them all. With the manifest
        // and the relay both missing it begins "driver.vrdrivermanifest is missing (and more,
        // below) in", followed by the folder.
        item.detail = problems.front() + (problems.size() > 1 ? " (and more, below)" : "") +
                      " in " + Text(folder);
        item.lines = problems;
        item.remedy = reinstall;
    }
    reporter.Finish(item);
}

// The relay runs on the OpenVR client library beside it. The build's stand-in has the same file
// name and functions as Valve's but only serves the simulated runtime; it carries a marker text.
void CheckClientLibrary(const fs::path& folder, Reporter& reporter) {
    CheckItem item =
        reporter.Start("client_library", "Valve's OpenVR client library beside the relay");
    const fs::path bin = folder / "bin" / trovalin::kDriverBinFolder;
    const fs::path library = bin / trovalin::kClientLibraryName;
    item.data["file"] = Text(library);
    const std::string copy = std::string("Copy ") + trovalin::kClientLibraryName +
                             " from Valve's OpenVR SDK (its bin/" + trovalin::kDriverBinFolder +
                             "/ folder) into " + Text(bin) +
                             ", or use the driver folder of a release archive, which has it.";
    // Holds the whole library, because the marker may stand anywhere in it and the size is
    // reported when the check passes.
    std::string bytes;
    std::error_code error;
    if (folder.empty() || !fs::is_directory(folder, error)) {
        // Skipped and not failed, since CheckDriverFolder has already failed for the same missing
        // folder and one cause should count once.
        item.outcome = Outcome::Skipped;
        item.detail = "there is no driver folder to look in";
    } else if (!fs::is_regular_file(library, error)) {
        item.outcome = Outcome::Failed;
        item.detail = std::string(trovalin::kClientLibraryName) +
                      " is missing: the relay cannot "
                      "start, and the pistol's pose will not follow the controller";
        item.remedy = copy;
        item.data["kind"] = "missing";
    } else if (!ReadFile(library, bytes)) {
        item.outcome = Outcome::Failed;
        item.detail = Text(library) + " cannot be read";
        item.remedy = copy;
        item.data["kind"] = "unreadable";
    } else if (std::string_view(bytes).find(kStandInClientLibraryMarker) != std::string::npos) {
        // The file name cannot tell the two libraries apart, so the marker found in the bytes
        // decides. This comes after the read, which has to succeed for the search to mean
        // anything.
        item.outcome = Outcome::Failed;
        item.detail = "this is the build's stand-in, the pose will not follow in a real SteamVR";
        item.remedy = copy;
        item.data["kind"] = "stand-in";
    } else {
        // Passing rests on the file being readable and free of the marker. Whether the library can
        // be loaded shows only in CheckRelayStarts.
        item.outcome = Outcome::Passed;
        item.detail = "Valve's " + std::string(trovalin::kClientLibraryName) + " (" +
                      std::to_string(bytes.size()) + " bytes)";
        item.data["kind"] = "valve";
    }
    reporter.Finish(item);
}

// Whether one of the registry's runtime entries is a SteamVR folder that exists.
bool SteamVrFound(const PathRegistry& registry) {
    // One existing folder is enough. Entries that are gone or cannot be examined are passed over,
    // and an empty list gives false.
    for (const std::string& runtime : registry.Runtimes()) {
        std::error_code error;
        if (fs::is_directory(PathFromUtf8(runtime), error)) {
            return true;
        }
    }
    return false;
}

// The relay as the driver starts it, with --version: a client library that cannot be loaded, or
// a library the client library needs that the system lacks, keeps it from starting, and the
// pistol would have no pose without a word in the checks above.
void CheckRelayStarts(const fs::path& folder, Reporter& reporter) {
    CheckItem item = reporter.Start("relay_starts", "The relay starts");
    const fs::path relay =
        folder / "bin" / trovalin::kDriverBinFolder / trovalin::kRelayExecutableName;
    item.data["file"] = Text(relay);
    std::error_code error;
    if (!fs::is_regular_file(relay, error)) {
        // Skipped, because CheckDriverFolder already reports a missing relay as a failure.
        item.outcome = Outcome::Skipped;
        item.detail = "there is no relay to start";
        reporter.Finish(item);
        return;
    }
    // A limit is needed because a relay that hangs would otherwise hold up the checks that follow.
    constexpr auto kTimeout = std::chrono::seconds(10);
    const platform::ProgramRun run = platform::RunProgram(relay, {"--version"}, kTimeout);
    // A copy is trimmed for display and for the data, while the advice functions below get the
    // output as it came. Carriage returns go too, since programs on Windows end lines with both
    // characters.
    std::string said = run.output;
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) {
        said.pop_back();
    }
    // When there is no line break, find_first_of gives npos and the whole text is the first line;
    // empty output gives an empty one.
    const std::string firstLine = said.substr(0, said.find_first_of("\r\n"));
    item.data["exit_code"] = run.exitCode;
    item.data["output"] = said;
    // An exit code of 0 is not enough by itself: the first line must also begin with the relay's
    // name and a space, which shows that the program answered --version as expected. The rfind
    // from position 0 is a test for that beginning.
    if (run.started && run.finished && run.exitCode == 0 &&
        firstLine.rfind("pose_relay ", 0) == 0) {
        item.outcome = Outcome::Passed;
        item.detail = firstLine;
        reporter.Finish(item);
        return;
    }
    item.outcome = Outcome::Failed;
    std::string why;
    // The order matters: the exit code says something only about a program that was started and
    // has ended, so those two cases are dealt with first.
    if (!run.started) {
        why = "it cannot be started: " + run.error;
    } else if (!run.finished) {
        why = "it did not end within " + std::to_string(kTimeout.count()) + " s";
    } else {
        // An empty answer means that the advice has no reason to give for this output and code;
        // the code and the first line of output then have to do.
        why = advice::RelayFailure(run.output, run.exitCode);
        if (why.empty()) {
            // Codes from 0 to 255 are written in decimal, others in hexadecimal, the form in which
            // Windows status codes are known: -1073741515 becomes 0xC0000135. The longest text is
            // ten characters and its terminator, which fits.
            char code[16];
            std::snprintf(code, sizeof code,
                          run.exitCode < 0 || run.exitCode > 255 ? "0x%08X" : "%u",
                          static_cast<unsigned>(run.exitCode));
            why = "it ended with code " + std::string(code) +
                  (firstLine.empty() ? std::string() : ": " + firstLine);
        }
    }
    item.detail = std::string(trovalin::kRelayExecutableName) + " cannot start: " + why +
                  "; the pistol would have no pose";
    if (!said.empty()) {
        // The output goes in as one entry even when it has several lines; TerminalReport splits it
        // at the line feeds when it writes it.
        item.lines.push_back(said);
    }
    // The relay's path passes through ShellWord so that the command can be pasted into a shell
    // even when a folder in it has a space in its name.
    item.remedy =
        advice::RelayRemedy(run.output, run.exitCode, ShellWord(Text(relay)) + " --version");
    reporter.Finish(item);
}

// What CheckRegistration hands on to CheckOtherCopies. The flag stays false when no registry file
// could be found or loaded, and the registry must not be consulted then; it is true even when the
// registry reports that its file does not exist yet.
struct RegistryView {
    bool loaded = false;
    PathRegistry registry;
};

// Loads the registry, looks for entries that denote the driver folder, and then picks the first
// outcome that applies, from no registry at all down to passed. The view is returned on every
// path, so the caller needs no separate error handling.
RegistryView CheckRegistration(const SteamVrCheckOptions& options, Reporter& reporter) {
    CheckItem item = reporter.Start("registered", "Registered with SteamVR");
    RegistryView view;
    // Shared by several of the outcomes below. The folder is quoted for the shell, and the restart
    // is part of the advice because SteamVR loads its drivers when it starts.
    const std::string install = "Run " + ProgramBesideThis(kInstallScriptName) + ", or " +
                                ThisProgram() + " register " +
                                ShellWord(Text(options.driverFolder)) + "; then restart SteamVR.";
    fs::path file = options.registry;
    std::string reason;
    // A file named in the options wins; the platform's own is looked up only without one. If that
    // fails too, the path stays empty and the reason says why.
    if (file.empty()) {
        file = DefaultPathRegistryFile(reason);
    }
    if (file.empty()) {
        item.outcome = Outcome::Failed;
        item.detail = "SteamVR's path registry cannot be found: " + reason;
        item.remedy = "Name the file with --registry FILE.";
        reporter.Finish(item);
        return view;
    }
    item.data["registry"] = Text(file);
    if (!view.registry.Load(file, reason)) {
        item.outcome = Outcome::Failed;
        item.detail = "the path registry " + Text(file) + " " + reason;
        item.remedy =
            "SteamVR cannot read it either. Repair the file (it is JSON), or move it "
            "away and start SteamVR once, which writes a new one; then register again.";
        reporter.Finish(item);
        return view;
    }
    view.loaded = true;
    const FolderNaming naming = SystemFolderNaming();
    // Has to come before EntriesOf here and Denotes in CheckOtherCopies: on Windows the folder may
    // be registered under its short name while the options give the long one.
    view.registry.SetShortNames(naming.shortName);
    const std::vector<std::string> entries = view.registry.EntriesOf(options.driverFolder);
    const bool registered = !entries.empty();
    // SteamVR cannot load the driver from an entry with letters outside ASCII, where it needs them.
    std::vector<std::string> unloadable;
    // On Linux the flag is false and the list stays empty, so letters outside ASCII never count
    // against an entry there.
    if (naming.asciiOnly) {
        for (const std::string& entry : entries) {
            if (!IsPlainAscii(entry)) {
                unloadable.push_back(entry);
            }
        }
    }
    item.data["registered"] = registered;
    item.data["runtime"] = view.registry.Runtimes();
    if (!view.registry.Exists()) {
        // Tested before the missing registration, which would be true here as well but would leave
        // out the first step of the remedy, starting SteamVR once.
        item.outcome = Outcome::Failed;
        item.detail = "there is no path registry at " + Text(file) +
                      ": SteamVR has not run for this user, and the driver is not registered";
        item.remedy = "Start SteamVR once, then: " + install;
    } else if (!registered) {
        item.outcome = Outcome::Failed;
        item.detail =
            Text(NormalFolder(options.driverFolder)) + " is not registered in " + Text(file);
        item.remedy = install;
    } else if (unloadable.size() == entries.size()) {
        // Reached only when all entries are unloadable; a single plain ASCII entry is enough for
        // SteamVR. The branch before this one has dealt with an empty list, where 0 == 0 would
        // wrongly lead here.
        item.outcome = Outcome::Failed;
        item.detail = "registered as " + unloadable.front() +
                      ", a path with letters outside ASCII: SteamVR cannot load a driver from it";
        // Gives either a name or a refusal. With a short name, registering again solves it;
        // without one, the refusal tells the user to move the folder.
        const SteamVrFolderName name = NameForSteamVr(options.driverFolder, naming);
        item.remedy = name.name.empty() ? name.refusal
                                        : "Register it again, which registers its short name " +
                                              Text(name.name) + ": " + install;
        item.data["kind"] = "not ascii";
    } else if (!SteamVrFound(view.registry)) {
        // Registered, but SteamVR has not run for this user (it writes its folder into the
        // registry when it starts), or its folder is gone.
        item.outcome = Outcome::Warning;
        item.detail =
            "registered in " + Text(file) +
            ", but SteamVR was not found: the registry names no SteamVR folder that exists";
        item.remedy =
            "Install SteamVR (in Steam) and start it once: it then loads the driver "
            "from the registered folder.";
        item.data["kind"] = "no steamvr";
    } else {
        item.outcome = Outcome::Passed;
        item.detail = "registered in " + Text(file);
    }
    reporter.Finish(item);
    return view;
}

// SteamVR loads one driver of a name: another registered folder whose manifest names the same
// driver, or a copy in SteamVR's own drivers folder, may be the one it picks.
void CheckOtherCopies(const SteamVrCheckOptions& options, const RegistryView& view,
                      Reporter& reporter) {
    CheckItem item = reporter.Start("other_copies", "No other copy of the driver registered");
    if (!view.loaded) {
        // Without a registry there are no entries to compare. The cause has already been reported
        // as a failure by CheckRegistration.
        item.outcome = Outcome::Skipped;
        item.detail = "the path registry could not be read";
        reporter.Finish(item);
        return;
    }
    std::vector<std::string> copies;
    // A folder of this name registered that is gone: the driver folder moved or deleted without
    // being unregistered first.
    std::vector<std::string> gone;
    for (const std::string& entry : view.registry.ExternalDrivers()) {
        const fs::path folder = PathFromUtf8(entry);
        // Leaves out the folder being checked, by whatever entry it is registered, and entries
        // already listed, so that a folder entered twice in the same spelling is counted once.
        if (view.registry.Denotes(entry, options.driverFolder) ||
            std::find(copies.begin(), copies.end(), entry) != copies.end() ||
            std::find(gone.begin(), gone.end(), entry) != gone.end()) {
            continue;
        }
        std::error_code error;
        // The manifest decides and not the folder's name, so a copy in a renamed folder is found
        // too.
        if (ManifestDriverName(folder) == kDriverName) {
            copies.push_back(entry);
        } else if (NormalFolder(folder).filename() == fs::path(kDriverName) &&
                   !fs::exists(folder, error) && !error) {
            // A folder that is gone has no manifest to read, so its last path component has to
            // identify it. The error must be clear as well: a folder that merely cannot be
            // examined, on a drive that refuses access for instance, is not called gone.
            gone.push_back(entry);
        }
    }
    for (const std::string& runtime : view.registry.Runtimes()) {
        // SteamVR's own drivers folder is looked at directly, as its drivers need no registry
        // entry. If the folder being checked is that very one, SameFolder keeps it from being
        // reported as its own copy.
        const fs::path folder = PathFromUtf8(runtime) / "drivers" / kDriverName;
        if (!SameFolder(folder, options.driverFolder) &&
            ManifestDriverName(folder) == kDriverName) {
            copies.push_back(Text(folder));
        }
    }
    item.data["copies"] = copies;
    item.data["gone"] = gone;
    if (copies.empty() && gone.empty()) {
        item.outcome = Outcome::Passed;
        item.detail = "no other folder of the driver \"" + std::string(kDriverName) + "\"";
    } else {
        item.outcome = Outcome::Warning;
        // Copies take the headline, since they can change which driver runs. With one copy and two
        // folders gone, the detail speaks of "1 other folder" and the lines below list all three.
        if (copies.empty()) {
            item.detail = std::to_string(gone.size()) + " registered folder" +
                          (gone.size() == 1 ? "" : "s") + " of the name \"" + kDriverName +
                          "\" no longer there (below): moved or deleted without unregistering";
        } else {
            item.detail = std::to_string(copies.size()) + " other folder" +
                          (copies.size() == 1 ? "" : "s") + " of the driver \"" + kDriverName +
                          "\" (below): SteamVR loads only one of them";
        }
        item.lines = copies;
        for (const std::string& entry : gone) {
            item.lines.push_back(entry + " (no longer there)");
        }
        item.remedy =
            "Unregister each copy you do not use: " + ProgramBesideThis(kInstallScriptName) +
            " --uninstall FOLDER (or " + ThisProgram() +
            " unregister FOLDER). A copy inside SteamVR's own drivers folder is not registered: "
            "delete that folder instead.";
    }
    reporter.Finish(item);
}

// Tries to open the block under its name, and if there is one, looks for a running SteamVR server
// to explain it. A block without a server is a warning and not a failure, as the driver makes a
// new one when SteamVR starts.
void CheckPoseBlock(Reporter& reporter) {
    CheckItem item = reporter.Start("pose_block", "The shared pose block's name");
    item.data["name"] = kPoseBlockName;
    platform::SharedMemoryApi& memory = platform::SystemSharedMemory();
    platform::MappingHandle mapping = memory.Open(kPoseBlockName, kPoseBlockSize);
    if (!mapping.valid) {
        item.outcome = Outcome::Passed;
        item.detail = std::string("free: no block named ") + kPoseBlockName;
        item.data["state"] = "free";
        reporter.Finish(item);
        return;
    }
    // Only the block's existence was in question. Closing the mapping at once matters because on
    // Windows a named mapping lives as long as someone holds it open, and this check should not be
    // what keeps it there.
    memory.Close(mapping, kPoseBlockName);
    uint32_t server = 0;
    if (platform::FindProcessId(trovalin::kServerProcessName, server)) {
        item.outcome = Outcome::Passed;
        item.detail = std::string("held by a running SteamVR server (") +
                      trovalin::kServerProcessName + ", process " + std::to_string(server) + ")";
        item.data["state"] = "server";
        item.data["server_process"] = server;
    } else {
        item.outcome = Outcome::Warning;
        item.detail = std::string("the block ") + kPoseBlockName +
                      " exists, but no SteamVR server runs: it was left behind";
        item.data["state"] = "left behind";
        item.remedy = std::string("End any ") + trovalin::kRelayExecutableName +
                      " still running. On Linux, if it stays, remove /dev/shm/" + kPoseBlockName +
                      ". The driver makes a new one when SteamVR starts.";
    }
    reporter.Finish(item);
}

}  // namespace

// A failure does not stop the run: the later checks follow in any case, and those that depend on
// something missing report themselves as skipped. Warnings and skipped checks still give true.
bool RunSteamVrChecks(const SteamVrCheckOptions& options, Observer& observer) {
    Reporter reporter(observer);
    CheckDriverFolder(options.driverFolder, reporter);
    CheckClientLibrary(options.driverFolder, reporter);
    CheckRelayStarts(options.driverFolder, reporter);
    const RegistryView view = CheckRegistration(options, reporter);
    CheckOtherCopies(options, view, reporter);
    CheckPoseBlock(reporter);
    return !reporter.Failed();
}

}  // namespace trovalin::check
