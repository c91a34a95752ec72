/*
 * Gives the Windows answers for the user's settings folder, for replacing a file in one step and
 * for a path's short form. Failure is reported through the return value, and a failed replacement
 * also puts a readable reason in error. That reason is either a fixed text for a read-only target
 * or the system's own wording from SystemMessage. Paths go through the wide calls, so the ANSI
 * code page never limits them.
 */
#include <shlobj.h>
#include <windows.h>

#include <string>

#include "platform/file_system.h"
#include "platform/text.h"

namespace platform {
namespace {

std::string SystemMessage(DWORD code) {
    wchar_t* text = nullptr;
    // The system allocates the text, hence the LocalFree below. Inserts are ignored because no
    // arguments are passed for placeholders such as %1.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message;
    if (length != 0 && text != nullptr) {
        message = Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text), length));
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                    message.back() == ' ' || message.back() == '.')) {
            message.pop_back();
        }
    }
    if (text != nullptr) {
        LocalFree(text);
    }
    if (message.empty()) {
        message = "system error " + std::to_string(code);
    }
    return message;
}

}  // namespace

const bool kFileNamesIgnoreCase = true;

bool UserSettingsFolder(std::filesystem::path& folder) {
    // As the OpenVR loader asks for it (vrpathregistry_public.cpp, GetAppSettingsPath).
    wchar_t path[MAX_PATH];
    if (FAILED(
            SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, path))) {
        return false;
    }
    folder = path;
    return true;
}

bool ReplaceAtomically(const std::filesystem::path& replacement,
                       const std::filesystem::path& target, std::string& error) {
    const DWORD attributes = GetFileAttributesW(target.c_str());
    // A missing target has no attributes and goes on to the move. Directories are exempt, since
    // their read-only bit does not mean write protection.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        error = "the file is not writable: it is marked read-only";
        return false;
    }
    if (!MoveFileExW(replacement.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = SystemMessage(GetLastError());
        return false;
    }
    return true;
}

// If 300 characters are needed, the first call returns 300 with the NUL, and the second returns
// 299, which fits.
std::optional<std::filesystem::path> ShortPathName(const std::filesystem::path& path) {
    const std::wstring& wide = path.native();
    std::wstring shortName(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        const DWORD length =
            GetShortPathNameW(wide.c_str(), shortName.data(), static_cast<DWORD>(shortName.size()));
        if (length == 0) {
            return std::nullopt;
        }
        if (length < shortName.size()) {
            shortName.resize(length);
            return std::filesystem::path(shortName);
        }
        shortName.resize(length);  // the size it needs, its terminating NUL included
    }
    return std::nullopt;
}

}  // namespace platform
