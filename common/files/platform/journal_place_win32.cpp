// The journal services on Windows (XP and later).
#include <windows.h>
#include <shlobj.h>
#include <winnetwk.h>

#include <vector>

#include "durable_file.h"
#include "journal_place.h"

namespace tillwire {

namespace {

std::string LongPathOf(const std::string& path) {
    std::vector<char> buffer(MAX_PATH + 1);
    DWORD n = GetLongPathNameA(path.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n >= buffer.size()) {
        buffer.resize(n + 1);
        n = GetLongPathNameA(path.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    }
    if (n == 0 || n >= buffer.size()) return path;
    return std::string(buffer.data(), n);
}

// "X:\rest" on a mapped network drive becomes "\\server\share\rest".
std::string UniversalPathOf(const std::string& path) {
    if (path.size() < 3 || path[1] != ':' || path[2] != '\\') return path;
    const std::string root = path.substr(0, 3);
    if (GetDriveTypeA(root.c_str()) != DRIVE_REMOTE) return path;
    std::vector<char> buffer(1024);
    DWORD size = static_cast<DWORD>(buffer.size());
    DWORD result = WNetGetUniversalNameA(path.c_str(), UNIVERSAL_NAME_INFO_LEVEL, buffer.data(), &size);
    if (result == ERROR_MORE_DATA) {
        buffer.resize(size);
        result = WNetGetUniversalNameA(path.c_str(), UNIVERSAL_NAME_INFO_LEVEL, buffer.data(), &size);
    }
    if (result != NO_ERROR) return path;
    const auto* info = reinterpret_cast<const UNIVERSAL_NAME_INFOA*>(buffer.data());
    return info->lpUniversalName ? std::string(info->lpUniversalName) : path;
}

}  // namespace

std::string CanonicalPath(const std::string& path) {
    std::string canonical = UniversalPathOf(LongPathOf(FullPath(path)));
    // File names on Windows do not tell letter case apart.
    if (!canonical.empty()) CharUpperBuffA(&canonical[0], static_cast<DWORD>(canonical.size()));
    return canonical;
}

bool RunningAsRoot() { return false; }

std::string UserStateFolder() {
    char folder[MAX_PATH] = {};
    // On XP: "Local Settings\Application Data" of the user's profile.
    if (SHGetFolderPathA(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, folder) !=
        S_OK) {
        return std::string();
    }
    std::string path = folder;
    if (!path.empty() && path.back() != '\\') path += '\\';
    return path + "Tillwire";
}

bool MakeFolders(const std::string& path, bool shared) {
    if (path.empty()) return false;
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const size_t slash = path.find_last_of("\\/");
    if (slash != std::string::npos && slash > 2 && !MakeFolders(path.substr(0, slash), shared)) return false;
    return CreateDirectoryA(path.c_str(), nullptr) != 0 || GetLastError() == ERROR_ALREADY_EXISTS;
}

std::vector<std::string> FilesStartingWith(const std::string& folder, const std::string& prefix) {
    std::vector<std::string> names;
    std::string pattern = folder;
    if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/') pattern += '\\';
    pattern += prefix + "*";
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA(pattern.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) names.emplace_back(data.cFileName);
    } while (FindNextFileA(find, &data));
    FindClose(find);
    return names;
}

bool RenameWithoutReplacing(const std::string& from, const std::string& to, std::string* why) {
    // MoveFile never replaces an existing file.
    if (MoveFileA(from.c_str(), to.c_str()) != 0) return true;
    if (why) *why = "system error " + std::to_string(GetLastError());
    return false;
}

// NTFS journals its own folder changes.
bool SyncFolder(const std::string&) { return true; }

bool FileAgeSeconds(const std::string& path, int64_t& seconds) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return false;
    const uint64_t ticks =
        (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
    // 100 ns ticks since 1601.
    seconds = static_cast<int64_t>(ticks / 10000000ull) - 11644473600ll;
    return true;
}

namespace {
class Win32FolderLock : public FolderLock {
public:
    explicit Win32FolderLock(HANDLE file) : file_(file) {}
    ~Win32FolderLock() override { CloseHandle(file_); }

private:
    HANDLE file_;
};
}  // namespace

std::unique_ptr<FolderLock> LockFolder(const std::string& lockPath, bool& busy, std::string& why) {
    busy = false;
    // Held open without sharing: a second opener gets a sharing violation
    // until this handle is closed, which the system does when the process ends.
    // A symbolic link or junction at its name is opened as itself and
    // refused: the lock never creates or holds a file where a link leads.
    HANDLE file = CreateFileA(lockPath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        busy = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
        why = busy ? "held by another run" : "system error " + std::to_string(error);
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        CloseHandle(file);
        why = "it is a symbolic link or junction (not followed)";
        return nullptr;
    }
    return std::make_unique<Win32FolderLock>(file);
}

}  // namespace tillwire
