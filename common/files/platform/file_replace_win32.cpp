// FileReplacement on Windows: a temporary file beside the target, put in its
// place with ReplaceFile (which keeps the replaced file's attributes and
// security) where the system has it, MoveFileEx otherwise.
#include <windows.h>

#include <string>

#include "file_replace.h"

namespace tillwire {

namespace {

const char kTempPrefix[] = ".tillwire-";
const char kTempSuffix[] = ".tmp";

// A virus scanner or indexer may hold a fresh file for a moment.
const int kSharingRetries = 20;
const DWORD kSharingRetryMs = 100;

// A temporary file written to this recently may belong to a live run that is
// between closing it and renaming it: never removed.
const ULONGLONG kStaleAfter100ns = 120ULL * 10000000ULL;

typedef BOOL(WINAPI* ReplaceFileAFn)(LPCSTR, LPCSTR, LPCSTR, DWORD, LPVOID, LPVOID);
typedef DWORD(WINAPI* GetFinalPathNameByHandleAFn)(HANDLE, LPSTR, DWORD, DWORD);

// Functions that older Windows versions lack are looked up when needed.
template <typename Fn>
Fn Kernel32(const char* name) {
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    FARPROC found = kernel ? GetProcAddress(kernel, name) : nullptr;
    // Through the generic function type, which every function type converts from and to.
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(found));
}

std::string FolderOf(const std::string& path) {
    const size_t cut = path.find_last_of("\\/:");
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

bool IsSharingError(DWORD code) { return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION; }

std::string ErrorTextOf(DWORD code) {
    char buffer[512] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buffer,
                   sizeof buffer, nullptr);
    std::string text(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (text.empty()) text = "error " + std::to_string(code);
    return text;
}

// Opens path for writing, retrying briefly while another program holds it.
HANDLE OpenForWriting(const std::string& path, DWORD& error) {
    for (int attempt = 0;; ++attempt) {
        HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) return file;
        error = GetLastError();
        if (!IsSharingError(error) || attempt >= kSharingRetries) return INVALID_HANDLE_VALUE;
        Sleep(kSharingRetryMs);
    }
}

// The file a symbolic link (or junction) leads to, from an open handle.
std::string FinalPathOf(HANDLE file, const std::string& path) {
    const auto getFinal = Kernel32<GetFinalPathNameByHandleAFn>("GetFinalPathNameByHandleA");
    if (!getFinal) return path;
    char buffer[MAX_PATH * 4];
    const DWORD n = getFinal(file, buffer, sizeof buffer, 0 /* FILE_NAME_NORMALIZED | VOLUME_NAME_DOS */);
    if (n == 0 || n >= sizeof buffer) return path;
    std::string final(buffer, n);
    if (final.compare(0, 8, "\\\\?\\UNC\\") == 0) return "\\\\" + final.substr(8);
    if (final.compare(0, 4, "\\\\?\\") == 0) return final.substr(4);
    return final;
}

std::string FullPath(const std::string& path) {
    char buffer[MAX_PATH * 4];
    const DWORD n = GetFullPathNameA(path.c_str(), sizeof buffer, buffer, nullptr);
    return n > 0 && n < sizeof buffer ? std::string(buffer, n) : path;
}

// Gives the new file the replaced one's hidden, system, archive and indexing
// flags. ReplaceFile keeps them itself on Windows; the plain rename (and
// Wine's ReplaceFile) does not.
void KeepAttributes(const std::string& path, DWORD old) {
    const DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                       FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    const DWORD settable = kept | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_TEMPORARY;
    const DWORD now = GetFileAttributesA(path.c_str());
    if (now == INVALID_FILE_ATTRIBUTES || (now & kept) == (old & kept)) return;
    const DWORD wanted = (now & settable & ~kept) | (old & kept);
    SetFileAttributesA(path.c_str(), wanted ? wanted : FILE_ATTRIBUTE_NORMAL);
}

ULONGLONG AsNumber(const FILETIME& time) { return (ULONGLONG(time.dwHighDateTime) << 32) | time.dwLowDateTime; }

// Removes temporary files that killed runs left in folder. A file a live run
// holds open cannot be deleted, as it shares no delete access.
void RemoveStaleTemps(const std::string& folder) {
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((folder + kTempPrefix + "*" + kTempSuffix).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    FILETIME nowTime;
    GetSystemTimeAsFileTime(&nowTime);
    const ULONGLONG now = AsNumber(nowTime);
    do {
        if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        const ULONGLONG written = AsNumber(found.ftLastWriteTime);
        if (written + kStaleAfter100ns > now) continue;
        DeleteFileA((folder + found.cFileName).c_str());
    } while (FindNextFileA(search, &found));
    FindClose(search);
}

}  // namespace

struct FileReplacement::State {
    std::string target;  // the final file (symbolic links followed)
    std::string temp;    // the temporary file; empty when writing in place
    HANDLE file = INVALID_HANDLE_VALUE;
    bool inPlace = false;  // the target is a device or pipe
    bool keepExisting = false;
    bool committed = false;
    bool writeFailed = false;  // a lost write must never be committed
    DWORD error = 0;

    bool Fail(DWORD code) {
        error = code;
        return false;
    }

    bool Open(const std::string& path);
    bool OpenTemp();
    bool CommitTemp();
    bool MoveIntoPlace();
    DWORD TryMove(bool exists, const std::string& fullTarget, const std::string& fullTemp);
    void Discard();
};

bool FileReplacement::State::Open(const std::string& path) {
    if (path.empty()) return Fail(ERROR_FILE_NOT_FOUND);
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (keepExisting) return Fail(ERROR_FILE_EXISTS);
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Fail(ERROR_ACCESS_DENIED);
        if (attributes & FILE_ATTRIBUTE_READONLY) return Fail(ERROR_ACCESS_DENIED);
    }
    DWORD openError = 0;
    HANDLE probe = OpenForWriting(path, openError);
    if (probe == INVALID_HANDLE_VALUE) {
        if (openError != ERROR_FILE_NOT_FOUND) return Fail(openError);
        return OpenTemp();  // a new file; a missing folder fails there
    }
    if (keepExisting) {
        CloseHandle(probe);
        return Fail(ERROR_FILE_EXISTS);
    }
    if (GetFileType(probe) != FILE_TYPE_DISK) {
        // A device (NUL, a port) or a pipe: written in place.
        file = probe;
        inPlace = true;
        return true;
    }
    // A link leads to the file that is really replaced; the link stays.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        target = FinalPathOf(probe, path);
        const DWORD finalAttributes = GetFileAttributesA(target.c_str());
        if (finalAttributes != INVALID_FILE_ATTRIBUTES && (finalAttributes & FILE_ATTRIBUTE_READONLY)) {
            CloseHandle(probe);
            return Fail(ERROR_ACCESS_DENIED);
        }
    }
    CloseHandle(probe);
    return OpenTemp();
}

bool FileReplacement::State::OpenTemp() {
    const std::string folder = FolderOf(target);
    RemoveStaleTemps(folder);
    // Unique by CREATE_NEW; the numbers only make a clash unlikely.
    DWORD seed = GetTickCount() ^ (GetCurrentProcessId() << 16) ^ DWORD(reinterpret_cast<UINT_PTR>(this));
    for (int attempt = 0; attempt < 100; ++attempt) {
        seed = seed * 1664525u + 1013904223u;
        char number[16];
        wsprintfA(number, "%08lx", static_cast<unsigned long>(seed));
        const std::string name = folder + kTempPrefix + number + kTempSuffix;
        // No delete sharing: while we hold it, another run cannot remove it.
        file = CreateFileA(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            temp = name;
            return true;
        }
        const DWORD code = GetLastError();
        if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) return Fail(code);
    }
    return Fail(ERROR_FILE_EXISTS);
}

// One attempt to put the temporary file in place; 0 or the error code.
DWORD FileReplacement::State::TryMove(bool exists, const std::string& fullTarget, const std::string& fullTemp) {
    const auto replaceFile = Kernel32<ReplaceFileAFn>("ReplaceFileA");
    if (!exists || !replaceFile) {
        const DWORD flags = MOVEFILE_WRITE_THROUGH | (keepExisting ? 0 : MOVEFILE_REPLACE_EXISTING);
        if (MoveFileExA(fullTemp.c_str(), fullTarget.c_str(), flags)) return 0;
        const DWORD code = GetLastError();
        return keepExisting && code == ERROR_ALREADY_EXISTS ? DWORD(ERROR_FILE_EXISTS) : code;
    }
    // A target another program holds is found out before ReplaceFile, whose
    // failed attempts may leave files of their own behind (seen under Wine).
    HANDLE probe = CreateFileA(fullTarget.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (IsSharingError(code)) return code;
    } else {
        CloseHandle(probe);
    }
    // Full paths: ReplaceFile under Wine refuses a bare file name.
    if (replaceFile(fullTarget.c_str(), fullTemp.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                    nullptr))
        return 0;
    const DWORD code = GetLastError();
    // The replacement could not be moved in: the plain rename may.
    if (code == ERROR_UNABLE_TO_MOVE_REPLACEMENT || code == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
        if (MoveFileExA(fullTemp.c_str(), fullTarget.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return 0;
        return GetLastError();
    }
    return code;
}

bool FileReplacement::State::MoveIntoPlace() {
    const DWORD attributes = GetFileAttributesA(target.c_str());
    const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
    if (exists && keepExisting) return Fail(ERROR_FILE_EXISTS);
    if (exists && (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY))) return Fail(ERROR_ACCESS_DENIED);
    const std::string fullTarget = FullPath(target);
    const std::string fullTemp = FullPath(temp);
    for (int attempt = 0;; ++attempt) {
        const DWORD code = TryMove(exists, fullTarget, fullTemp);
        if (code == 0) break;
        // ReplaceFile reports a target held open as "unable to remove".
        const bool held = IsSharingError(code) || code == ERROR_UNABLE_TO_REMOVE_REPLACED;
        if (!held || attempt >= kSharingRetries) return Fail(code);
        Sleep(kSharingRetryMs);
    }
    if (exists) KeepAttributes(fullTarget, attributes);
    return true;
}

bool FileReplacement::State::CommitTemp() {
    if (!FlushFileBuffers(file)) return Fail(GetLastError());
    const BOOL closed = CloseHandle(file);
    file = INVALID_HANDLE_VALUE;
    if (!closed) return Fail(GetLastError());
    if (!MoveIntoPlace()) return false;
    temp.clear();
    return true;
}

void FileReplacement::State::Discard() {
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    file = INVALID_HANDLE_VALUE;
    if (!temp.empty()) DeleteFileA(temp.c_str());
    temp.clear();
}

FileReplacement::FileReplacement(const std::string& path, Existing existing) : state_(new State) {
    state_->keepExisting = existing == Existing::kKeep;
    state_->target = path;
    if (!state_->Open(path)) state_->Discard();
}

FileReplacement::~FileReplacement() { state_->Discard(); }

bool FileReplacement::Ready() const { return state_->file != INVALID_HANDLE_VALUE; }

bool FileReplacement::Write(const char* data, size_t size) {
    State& s = *state_;
    if (s.file == INVALID_HANDLE_VALUE) return s.error ? false : s.Fail(ERROR_INVALID_HANDLE);
    while (size > 0) {
        const DWORD chunk = size > 0x10000000 ? 0x10000000 : DWORD(size);
        DWORD written = 0;
        const BOOL ok = WriteFile(s.file, data, chunk, &written, nullptr);
        if (!ok || written == 0) {
            s.writeFailed = true;
            return s.Fail(ok ? DWORD(ERROR_WRITE_FAULT) : GetLastError());
        }
        data += written;
        size -= written;
    }
    return true;
}

bool FileReplacement::Commit() {
    State& s = *state_;
    if (s.committed) return true;
    if (s.file == INVALID_HANDLE_VALUE) return s.error ? false : s.Fail(ERROR_INVALID_HANDLE);
    if (s.writeFailed) {
        s.Discard();  // error still tells why
        return false;
    }
    bool ok;
    if (s.inPlace) {
        // Nothing to flush on a device or pipe; a failing close still counts.
        ok = CloseHandle(s.file) || s.Fail(GetLastError());
        s.file = INVALID_HANDLE_VALUE;
    } else {
        ok = s.CommitTemp();
    }
    s.Discard();
    s.committed = ok;
    return ok;
}

void FileReplacement::SetPermissions(unsigned) {}

std::string FileReplacement::ErrorText() const { return state_->error ? ErrorTextOf(state_->error) : std::string(); }

unsigned long FileReplacement::ErrorCode() const { return state_->error; }

const std::string& FileReplacement::TargetPath() const { return state_->target; }

}  // namespace tillwire
