// File services on Windows.
#include <windows.h>

#include <algorithm>
#include <new>

#include <string>

#include "file_replace.h"
#include "file_system.h"

namespace tillwire {

namespace {

DWORD g_lastError = 0;

bool Fail() {
    g_lastError = GetLastError();
    return false;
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

bool ReadWholeFile(const std::string& path, Bytes& contents) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return Fail();
    // Only a file on disk has an end to read to; a pipe or a device (a port,
    // CON) could keep the read going, or waiting, for ever.
    if (GetFileType(file) != FILE_TYPE_DISK) {
        g_lastError = ERROR_BAD_FILE_TYPE;
        CloseHandle(file);
        return false;
    }
    // Read straight into a buffer of the file's size (see the POSIX backend).
    Bytes out;
    try {
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(file, &size)) {
            Fail();
            CloseHandle(file);
            return false;
        }
        out.resize(static_cast<size_t>(size.QuadPart));
        size_t done = 0;
        for (;;) {
            if (done == out.size()) out.resize(out.size() + 65536);  // it grew meanwhile
            const DWORD want = static_cast<DWORD>(std::min<size_t>(out.size() - done, 1u << 24));
            DWORD n = 0;
            if (!ReadFile(file, &out[done], want, &n, nullptr)) {
                Fail();
                CloseHandle(file);
                return false;
            }
            if (n == 0) break;
            done += n;
        }
        out.resize(done);
    } catch (const std::bad_alloc&) {
        g_lastError = ERROR_NOT_ENOUGH_MEMORY;
        CloseHandle(file);
        return false;
    }
    CloseHandle(file);
    contents.swap(out);
    return true;
}

bool WriteFileAtomically(const std::string& path, const Bytes& contents) {
    FileReplacement replacement(path);
    if (replacement.Ready() && replacement.Write(contents) && replacement.Commit()) return true;
    g_lastError = replacement.ErrorCode();
    return false;
}

std::string LastOsErrorText() {
    if (!g_lastError) return std::string();
    char buffer[512] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, g_lastError, 0, buffer,
                   sizeof buffer, nullptr);
    std::string text(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace tillwire
