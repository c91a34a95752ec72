#include "driver/pose_relay_launcher.h"

#include "driver/driver_log.h"
#include "driver/driver_state.h"

namespace trovalin {
namespace {
platform::ProcessApi* processesOverride = nullptr;
}  // namespace

std::string DirectoryOfModulePath(std::string_view modulePath, std::string_view separators) {
    const std::size_t last = modulePath.find_last_of(separators);
    if (last == std::string_view::npos) {
        return std::string(modulePath);
    }
    return std::string(modulePath.substr(0, last));
}

std::string RelayPath(std::string_view directory, char separator, std::string_view fileName) {
    std::string path;
    path.reserve(directory.size() + 1 + fileName.size());
    path.append(directory).append(1, separator).append(fileName);
    return path;
}

platform::ProcessApi& Processes() {
    return processesOverride != nullptr ? *processesOverride : platform::SystemProcesses();
}

void SetProcessApiForTesting(platform::ProcessApi* api) {
    processesOverride = api;
}

}  // namespace trovalin

std::optional<std::string> GetDriverDirectory() {
    std::string path;
    // An address inside the driver library itself, not in the program that loaded it.
    const platform::ModulePathStatus status =
        trovalin::Processes().ModulePath(reinterpret_cast<const void*>(&GetDriverDirectory), path);
    if (status != platform::ModulePathStatus::Found) {
        trovalin::DriverLog(trovalin::log_text::kDllPathFailed);
        return std::nullopt;
    }
    return trovalin::DirectoryOfModulePath(path, platform::kPathSeparators);
}

void StartPoseRelay(const char* fileName) {
    platform::ProcessApi& processes = trovalin::Processes();
    // A relay still held from an earlier activation is ended first: otherwise nothing would ever
    // end it.
    if (relayProcess.processId != 0 || relayProcess.process != 0) {
        processes.Terminate(relayProcess);
        processes.Close(relayProcess);
    }
    relayProcess = {};
    bool started = false;
    try {
        // Without the library's own directory there is no safe place to start the relay from: a
        // guessed or cut-short path could start a program of that name from somewhere else.
        if (std::optional<std::string> directory = GetDriverDirectory();
            directory.has_value() && fileName != nullptr) {
            const std::string path =
                trovalin::RelayPath(*directory, platform::kPathSeparator, fileName);
            started = processes.Start(path.c_str(), relayProcess);
        }
    } catch (...) {
        started = false;
    }
    if (started) {
        trovalin::DriverLog(trovalin::log_text::kRelayStarted);
    } else {
        relayProcess = {};
        trovalin::DriverLog(trovalin::log_text::kRelayStartFailed);
    }
}

void StopPoseRelay() {
    platform::ProcessApi& processes = trovalin::Processes();
    if (processes.Terminate(relayProcess)) {
        trovalin::DriverLog(trovalin::log_text::kRelayTerminated);
    } else {
        trovalin::DriverLog(trovalin::log_text::kRelayTerminateFailed);
    }
    processes.Close(relayProcess);
    relayProcess = {};
}
