// The durable append file on Windows. FlushFileBuffers runs when the flush
// starts, so FinishFlush has nothing left to wait for.
#include <windows.h>

#include <algorithm>
#include <vector>

#include "durable_file.h"

namespace tillwire {
namespace {

// Appends to a file and flushes it through one handle, and cuts, removes, renames or stamps files
// by path. OpenDurableFile vets the handle before giving it to Win32DurableFile, which owns and
// closes it. Append hands bytes to the system, StartFlush blocks until they are on disk, and
// FinishFlush reports the flag that left behind.
std::string ErrorTextOf(DWORD error) { return "system error " + std::to_string(error); }

// Opened with FILE_FLAG_OPEN_REPARSE_POINT, a symbolic link or junction at
// the name is the handle's own file: this tells it, so that nothing is ever
// written where a link put at a journal's name leads.
bool IsReparsePoint(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION info{};
    // A failed query counts as a reparse point, so callers refuse a file they cannot examine.
    return !GetFileInformationByHandle(file, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

class Win32DurableFile : public DurableFile {
public:
    explicit Win32DurableFile(HANDLE file) : file_(file) {}
    ~Win32DurableFile() override { CloseHandle(file_); }

    bool Append(const Bytes& bytes) override {
        size_t done = 0;
        while (done < bytes.size()) {
            DWORD written = 0;
            // WriteFile takes a 32-bit length, so each call gets at most 1 MiB: 2.5 MiB goes out
            // as 1, 1 and 0.5.
            const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
            if (!WriteFile(file_, bytes.data() + done, chunk, &written, nullptr) || written == 0) {
                error_ = GetLastError();
                // Chunks already written stay in the file, so a failed append can leave part of a
                // record at its end.
                return false;
            }
            done += written;
        }
        return true;
    }

    void StartFlush() override {
        if (FlushFileBuffers(file_) == 0) {
            flushOk_ = false;  // for good: see FinishFlush
            error_ = GetLastError();
        }
    }

    // One failed flush makes this false for the object's whole life, since a later success does
    // not prove the earlier bytes arrived. A failed Append does not change it.
    bool FinishFlush() override { return flushOk_; }

    std::string ErrorText() const override { return error_ ? ErrorTextOf(error_) : std::string(); }

private:
    HANDLE file_;
    bool flushOk_ = true;
    DWORD error_ = 0;
};

}  // namespace

std::unique_ptr<DurableFile> OpenDurableFile(const std::string& path, std::string& error) {
    // FILE_APPEND_DATA alone makes every write go to the end.
    HANDLE file = CreateFileA(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = ErrorTextOf(GetLastError());
        return nullptr;
    }
    // Only disk files are asked: the query can fail on a pipe or device, which would then be
    // reported as a link.
    if (GetFileType(file) == FILE_TYPE_DISK && IsReparsePoint(file)) {
        CloseHandle(file);
        error = "it is a symbolic link or junction (not followed)";
        return nullptr;
    }
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        error = "not a regular file";
        return nullptr;
    }
    return std::make_unique<Win32DurableFile>(file);
}

// Fails while a Win32DurableFile has the file open, because that handle shares reading only.
bool CutFile(const std::string& path, uint64_t size) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    if (IsReparsePoint(file)) {
        CloseHandle(file);
        return false;
    }
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(size);
    // SetEndOfFile cuts at the file pointer, so the pointer moves first. A size beyond the end
    // lengthens the file.
    const bool ok = SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && SetEndOfFile(file);
    CloseHandle(file);
    return ok;
}

bool RemoveFile(const std::string& path) {
    // A file already gone counts as removed; a missing folder gives another code and fails.
    return DeleteFileA(path.c_str()) != 0 || GetLastError() == ERROR_FILE_NOT_FOUND;
}

// MoveFileA refuses an existing target, so this never overwrites.
bool RenameFile(const std::string& from, const std::string& to) { return MoveFileA(from.c_str(), to.c_str()) != 0; }

bool FileStamp(const std::string& path, uint64_t& size, int64_t& modifiedNs) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return false;
    size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    const uint64_t ticks =
        (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
    modifiedNs = static_cast<int64_t>(ticks * 100);
    return true;
}

std::string FullPath(const std::string& path) {
    std::vector<char> buffer(MAX_PATH + 1);
    DWORD n = GetFullPathNameA(path.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    // When the buffer is too small, the result is the size needed, terminator included; otherwise
    // it is the length without it.
    if (n >= buffer.size()) {
        buffer.resize(n + 1);
        n = GetFullPathNameA(path.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    }
    // If the call failed or the path outgrew the buffer again, the path comes back as given.
    if (n == 0 || n >= buffer.size()) return path;
    return std::string(buffer.data(), n);
}

}  // namespace tillwire
