// Line records on Windows: one file per device in the all-users application
// data folder, Tillwire\line-<device> (see line_records.h). A COM name is an
// alias of an NT device (COM3 -> \Device\Serial2, or a USB adapter's own);
// two names of one device, or two configurations, meet in one record.
#include <windows.h>
#include <shlobj.h>

#include "line_records.h"
#include "platform/win32_error.h"

namespace tillwire {

namespace {

// Larger than any record: a bigger file is not one.
constexpr LONGLONG kLargestRecord = 4096;

std::string RecordFolder() {
    char base[MAX_PATH] = {};
    if (SHGetFolderPathA(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, base) != S_OK) {
        return std::string();
    }
    const std::string folder = std::string(base) + "\\Tillwire";
    CreateDirectoryA(folder.c_str(), nullptr);  // there already: fine
    const DWORD attributes = GetFileAttributesA(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return std::string();
    return folder;
}

// A file name from the device's name: letters and digits kept.
std::string FileNameOf(const std::string& device) {
    std::string name = "line-";
    for (char c : device) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        name += plain ? c : '_';
    }
    return name;
}

// A file of its own: no folder, and no reparse point (a symbolic link or a
// junction would carry the record elsewhere).
bool PlainFile(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES &&
           !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

bool WriteAll(HANDLE file, const Bytes& text) {
    DWORD wrote = 0;
    return WriteFile(file, text.data(), DWORD(text.size()), &wrote, nullptr) && wrote == text.size();
}

bool ReplaceByRename(const std::string& path, const Bytes& text) {
    const std::string temporary = path + "." + std::to_string(GetCurrentProcessId()) + ".tmp";
    // Open to every user, as the folder is: the next run on this device may
    // be another user's, and must mark the line held over this record. (By
    // default a file in the all-users folder is its creator's alone.)
    SECURITY_DESCRIPTOR openToAll;
    SECURITY_ATTRIBUTES security{sizeof security, nullptr, FALSE};
    if (InitializeSecurityDescriptor(&openToAll, SECURITY_DESCRIPTOR_REVISION) &&
        SetSecurityDescriptorDacl(&openToAll, TRUE, nullptr, FALSE)) {
        security.lpSecurityDescriptor = &openToAll;
    }
    HANDLE file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, &security, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool done = WriteAll(file, text);
    DWORD error = GetLastError();
    if (!CloseHandle(file) && done) {
        done = false;
        error = GetLastError();
    }
    if (done && MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    if (done) error = GetLastError();
    DeleteFileA(temporary.c_str());
    SetLastError(error);
    return false;
}

// Another user's record, which this user may write but not replace.
bool RewriteInPlace(const std::string& path, const Bytes& text) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool done = WriteAll(file, text) && SetEndOfFile(file);
    const DWORD error = GetLastError();
    CloseHandle(file);
    SetLastError(error);
    return done;
}

int64_t UptimeMs() {
    // GetTickCount wraps after 49.7 days; its 64-bit form came with Vista.
    using TickCount64 = ULONGLONG(WINAPI*)();
    if (HMODULE kernel = GetModuleHandleA("kernel32.dll")) {
        if (auto tick64 = reinterpret_cast<TickCount64>(
                reinterpret_cast<void*>(GetProcAddress(kernel, "GetTickCount64")))) {
            return int64_t(tick64());
        }
    }
    return int64_t(GetTickCount());
}

}  // namespace

std::unique_ptr<LineRecordFile> LineRecordFile::ForPort(const std::string& portName, std::string& why) {
    return ForDevice(portName, RecordFolder(), why);
}

std::unique_ptr<LineRecordFile> LineRecordFile::ForDevice(const std::string& devicePath, const std::string& folder,
                                                          std::string& why) {
    char target[1024] = {};
    if (QueryDosDeviceA(devicePath.c_str(), target, sizeof target) == 0) {
        why = devicePath + " names no device: " + Win32ErrorText(GetLastError());
        return nullptr;
    }
    if (folder.empty()) {
        why = "the all-users application data folder cannot be used";
        return nullptr;
    }
    const std::string device(target);
    return std::unique_ptr<LineRecordFile>(new LineRecordFile(device, folder + "\\" + FileNameOf(device)));
}

RecordRead LineRecordFile::Read(LineRecord& record) const {
    const DWORD attributes = GetFileAttributesA(path_.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? RecordRead::Missing
                                                                               : RecordRead::Damaged;
    }
    if (!PlainFile(attributes)) return RecordRead::Damaged;
    HANDLE file = CreateFileA(path_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return RecordRead::Damaged;
    LARGE_INTEGER size{};
    Bytes text;
    bool ok = GetFileSizeEx(file, &size) && size.QuadPart <= kLargestRecord;
    if (ok) {
        text.resize(size_t(size.QuadPart));
        DWORD got = 0;
        ok = ReadFile(file, text.data(), DWORD(text.size()), &got, nullptr) && got == text.size();
    }
    CloseHandle(file);
    return ok ? ParseLineRecord(text, record) : RecordRead::Damaged;
}

bool LineRecordFile::Write(const LineRecord& record, std::string& why, std::string& notice) const {
    const DWORD attributes = GetFileAttributesA(path_.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && !PlainFile(attributes)) {
        if (!DeleteFileA(path_.c_str())) {
            why = "something that is no file of its own is at " + path_ + " and cannot be removed: " +
                  Win32ErrorText(GetLastError());
            return false;
        }
        notice = "a link was found at " + path_ + ", where the line record belongs, and removed";
    }
    const Bytes text = record.Text();
    if (ReplaceByRename(path_, text)) return true;
    const DWORD renameError = GetLastError();
    if (RewriteInPlace(path_, text)) return true;
    const DWORD error = GetLastError();
    why = "cannot write " + path_ + ": " + Win32ErrorText(error == ERROR_FILE_NOT_FOUND ? renameError : error);
    return false;
}

bool LineRecordFile::Remove(std::string& why) const {
    if (DeleteFileA(path_.c_str())) return true;
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return true;
    why = "cannot remove " + path_ + ": " + Win32ErrorText(error);
    return false;
}

MachineNow MachineClockNow() {
    MachineNow now;
    now.uptimeMs = UptimeMs();
    FILETIME wall{};
    GetSystemTimeAsFileTime(&wall);
    const int64_t wallMs = int64_t((ULONGLONG(wall.dwHighDateTime) << 32 | wall.dwLowDateTime) / 10000);
    // The wall-clock time of the start, to the minute. Clock adjustments may
    // move it; that is harmless: this start taken for an earlier one only
    // makes a run wait, or is judged by the times in the record, which no
    // record of this start can have ahead of the link's clock.
    now.boot = std::to_string((wallMs - now.uptimeMs) / 60000);
    now.clockMs = LinkClockMs();
    return now;
}

}  // namespace tillwire
