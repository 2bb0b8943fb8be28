// File services on Windows.
#include <windows.h>

#include <string>

#include "file_system.h"
#include "platform/win32_error.h"

namespace tillwire {

namespace {

// Success never resets this, so its text describes the latest failure and is meaningful only right
// after a call returned false.
DWORD g_lastError = 0;

// Call it before any clean-up: CloseHandle or DeleteFileA may overwrite the thread's error code.
// The false result lets callers write return Fail().
bool Fail() {
    g_lastError = GetLastError();
    return false;
}

// Keeps the separator, so a file name can be appended directly: "C:\a\b.txt" gives "C:\a\",
// "C:b.txt" gives "C:", and a bare "b.txt" gives ".\".
std::string DirectoryOf(const std::string& path) {
    const size_t cut = path.find_last_of("\\/:");
    return cut == std::string::npos ? std::string(".\\") : path.substr(0, cut + 1);
}

}  // namespace

char PathSeparator() { return '\\'; }

std::string ExecutableDirectory() {
    char buffer[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
    const std::string path(buffer, n);
    // Up to and including the last backslash or colon.
    const size_t cut = path.find_last_of("\\:");
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

bool FileExists(const std::string& name) {
    if (name.empty() || name.back() == '\\' || name.back() == '/') return false;
    const DWORD attributes = GetFileAttributesA(name.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Collects into a local buffer and swaps at the end, so a failed read leaves contents untouched.
bool ReadWholeFile(const std::string& path, Bytes& contents) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return Fail();
    Bytes out;
    char chunk[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(file, chunk, sizeof chunk, &n, nullptr)) {
            Fail();
            CloseHandle(file);
            return false;
        }
        // A successful read of zero bytes marks the end of the file.
        if (n == 0) break;
        out.append(chunk, n);
    }
    CloseHandle(file);
    contents.swap(out);
    return true;
}

bool WriteFileAtomically(const std::string& path, const Bytes& contents) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) {
            // No system call has failed here, so the code is set by hand.
            g_lastError = ERROR_ACCESS_DENIED;
            return false;
        }
        // A rename would replace a file we may not write (access rights, a
        // process holding it open): ask for write access first.
        HANDLE probe = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (probe == INVALID_HANDLE_VALUE) return Fail();
        CloseHandle(probe);
    }

    char temp[MAX_PATH * 4];
    // The temporary file sits in the target's folder because MoveFileExA, without
    // MOVEFILE_COPY_ALLOWED, cannot move across volumes. Passing 0 makes the system pick a free
    // name and create the file, so each later failure has to delete it.
    if (!GetTempFileNameA(DirectoryOf(path).c_str(), "tw", 0, temp)) return Fail();
    HANDLE file = CreateFileA(temp, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        Fail();
        DeleteFileA(temp);
        return false;
    }
    DWORD written = 0;
    // Flushing comes before the rename, so the target's name never points at data still waiting in
    // the cache.
    const bool ok = WriteFile(file, contents.data(), static_cast<DWORD>(contents.size()), &written, nullptr) &&
                    written == contents.size() && FlushFileBuffers(file);
    if (!ok) Fail();
    // The handle was opened with share mode 0, so the move would fail while it is open.
    CloseHandle(file);
    if (!ok || !MoveFileExA(temp, path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        // A write error was already recorded before CloseHandle; only a failed move is recorded
        // here.
        if (ok) Fail();
        DeleteFileA(temp);
        return false;
    }
    return true;
}

std::string LastOsErrorText() {
    if (!g_lastError) return std::string();
    return Win32ErrorText(g_lastError);
}

}  // namespace tillwire
