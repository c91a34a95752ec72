// The Windows installer as a scripted install runs it: silently, into a folder whose path has
// spaces and letters outside ASCII, with SteamVR's path registry a file of the test's. It must
// copy the release files, register the folder (by the short name SteamVR can load from, through
// SteamVR's vrpathreg when the registry names SteamVR), list itself in Windows' apps for this user,
// and its uninstaller must take all of that back. Runs under Wine in the release build, on the
// installer the package step made.
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/file_system.h"
#include "tests/support/child_process.h"
#include "tests/support/test_files.h"

namespace {
namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test_support::ReadAll;
using test_support::Utf8;
using test_support::WriteAll;
using namespace std::chrono_literals;

constexpr wchar_t kUninstallKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\trovalin_m9";

// Runs a command line as it stands (NSIS takes /D= unquoted and last), and waits for its end.
// Its exit code, or none when it could not start (the test's output says why) or did not end
// within two minutes.
std::optional<DWORD> RunCommandLine(std::wstring commandLine) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &startup, &process)) {
        const DWORD error = GetLastError();
        ADD_FAILURE() << "CreateProcessW(" << Utf8(fs::path(commandLine)) << ") failed: error "
                      << error;
        return std::nullopt;
    }
    CloseHandle(process.hThread);
    std::optional<DWORD> code;
    if (WaitForSingleObject(process.hProcess, 120000) == WAIT_OBJECT_0) {
        DWORD exitCode = 0;
        if (GetExitCodeProcess(process.hProcess, &exitCode)) {
            code = exitCode;
        }
    } else {
        ADD_FAILURE() << Utf8(fs::path(commandLine)) << " did not end within two minutes";
        TerminateProcess(process.hProcess, 1);
    }
    CloseHandle(process.hProcess);
    return code;
}

// A value of this user's entry in Windows' list of apps, none when there is no such entry.
std::optional<std::wstring> UninstallValue(const wchar_t* name) {
    wchar_t value[1024];
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, kUninstallKey, name, RRF_RT_REG_SZ, nullptr, value,
                     &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return std::wstring(value);
}

class Installer : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root_ = fs::temp_directory_path() / (std::string("trovalin-setup-") + info->name());
        fs::remove_all(root_);
        folder_ = root_ / L"Zubeh\u00f6r \u00fc \u65e5\u672c" / "t";
        registry_ = root_ / "config" / "openvrpaths.vrpath";
        log_ = root_ / "vrpathreg.log";
        ASSERT_EQ(_wputenv_s(L"VR_PATHREG_OVERRIDE", registry_.c_str()), 0);
        ASSERT_EQ(_wputenv_s(L"TROVALIN_FAKE_VRPATHREG_LOG", log_.c_str()), 0);
        ASSERT_EQ(_wputenv_s(L"STEAMVR", L""), 0);
        ASSERT_TRUE(fs::exists(TROVALIN_INSTALLER)) << TROVALIN_INSTALLER;
    }
    void TearDown() override {
        std::error_code error;
        fs::remove_all(root_, error);
        RegDeleteKeyW(HKEY_CURRENT_USER, kUninstallKey);
    }

    std::optional<DWORD> Install(const char* installer = TROVALIN_INSTALLER) {
        return RunCommandLine(L"\"" + fs::path(installer).make_preferred().wstring() +
                              L"\" /S /D=" + folder_.wstring());
    }
    // The uninstaller returns at once from a copy of itself unless told its folder (_?=); run so,
    // in place, it cannot delete itself, and a script removes it afterwards.
    std::optional<DWORD> Uninstall() {
        return RunCommandLine(L"\"" + (folder_ / "uninstall.exe").wstring() + L"\" /S _?=" +
                              folder_.wstring());
    }
    // As Windows' apps run it: the uninstaller copies itself to the temporary folder, starts the
    // copy and returns; the copy removes the folder whole, itself included.
    std::optional<DWORD> UninstallAsWindowsDoes() {
        return RunCommandLine(L"\"" + (folder_ / "uninstall.exe").wstring() + L"\" /S");
    }
    // What the folder holds, relative to it.
    std::vector<std::string> FilesLeft() const {
        std::vector<std::string> files;
        std::error_code error;
        for (const auto& entry : fs::recursive_directory_iterator(folder_, error)) {
            files.push_back(Utf8(entry.path().lexically_relative(folder_)));
        }
        return files;
    }

    // The registry's external_drivers; null (as vrpathreg writes an empty list) is none.
    std::vector<std::string> Registered() const {
        const ordered_json list = ordered_json::parse(ReadAll(registry_))["external_drivers"];
        return list.is_null() ? std::vector<std::string>{} : list.get<std::vector<std::string>>();
    }

    // What SteamVR is given: the driver folder's short name, which is plain ASCII.
    std::string ShortDriverFolder() const {
        const auto name = platform::ShortPathName(folder_ / "trovalin_m9");
        return name ? Utf8(*name) : std::string();
    }

    fs::path root_;
    fs::path folder_;
    fs::path registry_;
    fs::path log_;
};

TEST_F(Installer, InstallsRegistersAndIsRemovedAgainWithoutSteamVr) {
    ASSERT_EQ(Install(), 0u);
    for (const char* file :
         {"trovalin_check.exe", "install-driver.cmd", "README.txt", "install.md", "uninstall.exe",
          "trovalin_m9/driver.vrdrivermanifest", "trovalin_m9/bin/win64/driver_trovalin_m9.dll",
          "trovalin_m9/bin/win64/pose_relay.exe", "trovalin_m9/bin/win64/openvr_api.dll",
          "trovalin_m9/bin/win64/openvr_api-LICENSE.txt"}) {
        EXPECT_TRUE(fs::exists(folder_ / file)) << file;
    }
    const std::string shortName = ShortDriverFolder();
    ASSERT_FALSE(shortName.empty());
    EXPECT_EQ(Registered(), std::vector<std::string>{shortName});
    EXPECT_EQ(UninstallValue(L"DisplayVersion"), std::wstring(TROVALIN_VERSION_W));
    EXPECT_EQ(UninstallValue(L"InstallLocation"), folder_.wstring());
    const fs::path menu = fs::path(_wgetenv(L"APPDATA")) / "Microsoft" / "Windows" / "Start Menu" /
                          "Programs" / "trovalin_m9";
    EXPECT_TRUE(fs::exists(menu / "Check trovalin_m9.lnk"));
    EXPECT_TRUE(fs::exists(menu / "Uninstall trovalin_m9.lnk"));

    // Installed again over itself (a repair): still one registration.
    ASSERT_EQ(Install(), 0u);
    EXPECT_EQ(Registered(), std::vector<std::string>{shortName});

    // The uninstaller's last step takes its entry out of Windows' apps.
    ASSERT_EQ(UninstallAsWindowsDoes(), 0u);
    ASSERT_TRUE(test_support::Eventually([&] { return !UninstallValue(L"DisplayName"); }, 60s));
    EXPECT_FALSE(fs::exists(folder_)) << "left behind: " << ::testing::PrintToString(FilesLeft());
    EXPECT_TRUE(fs::exists(folder_.parent_path())) << "the folder above is not ours";
    EXPECT_TRUE(Registered().empty());
    EXPECT_FALSE(fs::exists(menu));
}

// An update: the newer version installed over an older one in its folder.
TEST_F(Installer, AnUpdateOverAnOlderVersionKeepsOneRegistrationAndOneEntry) {
    ASSERT_EQ(Install(TROVALIN_OLDER_INSTALLER), 0u);
    EXPECT_EQ(UninstallValue(L"DisplayVersion"), std::wstring(TROVALIN_OLDER_VERSION_W));
    ASSERT_EQ(Install(), 0u);
    EXPECT_EQ(UninstallValue(L"DisplayVersion"), std::wstring(TROVALIN_VERSION_W));
    EXPECT_EQ(Registered(), std::vector<std::string>{ShortDriverFolder()});
    ASSERT_EQ(Uninstall(), 0u);
    EXPECT_EQ(FilesLeft(), std::vector<std::string>{"uninstall.exe"});
    EXPECT_TRUE(Registered().empty());
    EXPECT_FALSE(UninstallValue(L"DisplayName"));
}

// A SteamVR named by the registry: its vrpathreg does the work, as with install-driver.cmd.
TEST_F(Installer, SteamVrsVrPathRegRegistersAndUnregisters) {
    const fs::path steamVr = root_ / "SteamVR";
    fs::create_directories(steamVr / "bin" / "win64");
    fs::copy_file(TROVALIN_FAKE_VRPATHREG, steamVr / "bin" / "win64" / "vrpathreg.exe");
    // As SteamVR writes it: afterwards it must read the same, byte for byte.
    const std::string before =
        "{\n\t\"external_drivers\" : null,\n\t\"jsonid\" : \"vrpathreg\",\n"
        "\t\"runtime\" : \n\t[\n\t\t" +
        ordered_json(Utf8(steamVr)).dump(-1, ' ', true) + "\n\t],\n\t\"version\" : 1\n}";
    WriteAll(registry_, before);
    ASSERT_EQ(Install(), 0u);
    const std::string shortName = ShortDriverFolder();
    ASSERT_EQ(Uninstall(), 0u);
    std::string calls = ReadAll(log_);
    std::erase(calls, '\r');
    EXPECT_EQ(calls, "adddriver " + shortName + "\nremovedriver " + shortName + "\n");
    EXPECT_EQ(ReadAll(registry_), before);
}

// A registry that cannot be read: the files are installed, the installer says so with exit code
// 3, and the uninstaller keeps everything (exit code 3) until the registry can be changed.
TEST_F(Installer, ARegistryThatCannotBeReadIsReportedAndKeepsTheFiles) {
    const std::string malformed = "{ \"external_drivers\": [ }";
    WriteAll(registry_, malformed);
    EXPECT_EQ(Install(), 3u);
    EXPECT_TRUE(fs::exists(folder_ / "trovalin_m9" / "driver.vrdrivermanifest"));
    EXPECT_EQ(Uninstall(), 3u);
    EXPECT_TRUE(fs::exists(folder_ / "trovalin_m9" / "driver.vrdrivermanifest"));
    EXPECT_EQ(ReadAll(registry_), malformed);

    fs::remove(registry_);
    EXPECT_EQ(Uninstall(), 0u);
    EXPECT_EQ(FilesLeft(), std::vector<std::string>{"uninstall.exe"});
}

}  // namespace
