// File services on Windows.
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include <string>

#include "file_replace.h"
#include "file_system.h"
#include "platform/win32_error.h"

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

bool ReadFileBytes(const std::string& path, FileBytes& bytes) {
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
    LARGE_INTEGER fileSize{};
    if (!GetFileSizeEx(file, &fileSize)) {
        Fail();
        CloseHandle(file);
        return false;
    }
    // Read straight into memory of the file's size; a file the program cannot
    // hold is a failure to load.
    size_t capacity = static_cast<size_t>(fileSize.QuadPart);
    char* data = static_cast<char*>(std::malloc(capacity ? capacity : 1));
    size_t done = 0;
    bool ok = data != nullptr;
    if (!ok) g_lastError = ERROR_NOT_ENOUGH_MEMORY;
    while (ok) {
        if (done == capacity) {
            // All the size said is in: one more read finds the end, or bytes
            // the file gained meanwhile.
            char more[65536];
            DWORD extra = 0;
            if (!ReadFile(file, more, sizeof more, &extra, nullptr)) {
                ok = Fail();
                break;
            }
            if (extra == 0) break;
            char* grown = static_cast<char*>(std::realloc(data, capacity * 2 + sizeof more));
            if (!grown) {
                g_lastError = ERROR_NOT_ENOUGH_MEMORY;
                ok = false;
                break;
            }
            data = grown;
            capacity = capacity * 2 + sizeof more;
            std::memcpy(data + done, more, extra);
            done += extra;
            continue;
        }
        const DWORD want = static_cast<DWORD>(std::min<size_t>(capacity - done, 1u << 24));
        DWORD n = 0;
        if (!ReadFile(file, data + done, want, &n, nullptr)) {
            ok = Fail();
            break;
        }
        if (n == 0) break;
        done += n;
    }
    CloseHandle(file);
    if (!ok) {
        std::free(data);
        return false;
    }
    bytes.Adopt(data, done);
    return true;
}

bool ReadWholeFile(const std::string& path, Bytes& contents) {
    FileBytes bytes;
    if (!ReadFileBytes(path, bytes)) return false;
    try {
        contents.assign(bytes.View());
    } catch (const std::bad_alloc&) {
        g_lastError = ERROR_NOT_ENOUGH_MEMORY;
        return false;
    }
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
    return Win32ErrorText(g_lastError);
}

}  // namespace tillwire
