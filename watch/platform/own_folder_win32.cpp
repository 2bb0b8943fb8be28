// The watcher's folders on Windows (XP and later). Each folder is held by a
// handle opened without delete sharing, so it can be neither renamed nor
// removed while the watcher runs; no reparse point (symbolic link, junction)
// is followed, neither for a folder nor for a file in it: entries that are
// reparse points are refused, and files are opened with
// FILE_FLAG_OPEN_REPARSE_POINT and checked on the handle.
#include <windows.h>

#include <atomic>
#include <string>

#include "journal_place.h"
#include "own_folder.h"
#include "platform/win32_error.h"

namespace tillwire::watch {

namespace {

std::string LastError() { return Win32ErrorText(GetLastError()); }

uint64_t Join(DWORD high, DWORD low) { return (static_cast<uint64_t>(high) << 32) | low; }

// 100 ns ticks since 1601 as ns since 1970; the watcher only compares them.
int64_t NsSince1970(const FILETIME& time) {
    constexpr int64_t k1970 = 116444736000000000ll;
    constexpr int64_t kLimit = INT64_MAX / 100;
    const uint64_t ticks = Join(time.dwHighDateTime, time.dwLowDateTime);
    int64_t since = ticks > static_cast<uint64_t>(INT64_MAX) ? kLimit : static_cast<int64_t>(ticks) - k1970;
    if (since > kLimit) since = kLimit;
    if (since < -kLimit) since = -kLimit;  // before 1677: no file has it
    return since * 100;
}

bool NameFits(const char* name) {
    for (; *name; ++name) {
        if (*name == '?') return false;
    }
    return true;
}

EntryKind KindOf(DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return EntryKind::Link;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryKind::Folder;
    if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return EntryKind::Other;
    return EntryKind::Regular;
}

const char* KindText(EntryKind kind) {
    switch (kind) {
    case EntryKind::Link:
        return "a symbolic link or junction";
    case EntryKind::Folder:
        return "a folder";
    default:
        return "no regular file";
    }
}

std::string TooLarge(uint64_t maxBytes) {
    return "larger than the " + std::to_string(maxBytes / (1024 * 1024)) + " MiB the watcher takes (LargestFileMB)";
}

std::atomic<unsigned> g_temporaryCount{0};

// Whether the entry at path is a link of some kind: a reparse point, or an
// entry whose own file is not the file that opening it reaches. Wine lists
// a Unix symbolic link as a plain file and follows it when it moves it, so
// the attributes alone do not tell.
bool LeadsElsewhere(const std::string& path) {
    constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE own = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (own == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION ownInfo{}, reachedInfo{};
    bool elsewhere = GetFileInformationByHandle(own, &ownInfo) &&
                     (ownInfo.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (!elsewhere) {
        HANDLE reached = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (reached == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            elsewhere = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;  // leads nowhere
        } else {
            elsewhere = GetFileInformationByHandle(reached, &reachedInfo) &&
                        (reachedInfo.nFileIndexHigh != ownInfo.nFileIndexHigh ||
                         reachedInfo.nFileIndexLow != ownInfo.nFileIndexLow ||
                         reachedInfo.dwVolumeSerialNumber != ownInfo.dwVolumeSerialNumber);
            CloseHandle(reached);
        }
    }
    CloseHandle(own);
    return elsewhere;
}

class Win32NewFile : public NewFile {
public:
    Win32NewFile(std::string target, std::string temporary, HANDLE file)
        : target_(std::move(target)), temporary_(std::move(temporary)), file_(file) {}
    ~Win32NewFile() override {
        if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
        if (!committed_) DeleteFileA(temporary_.c_str());
    }

    bool Write(const char* data, size_t size) override {
        while (size > 0) {
            const DWORD piece = size > (1u << 20) ? (1u << 20) : static_cast<DWORD>(size);
            DWORD written = 0;
            if (!WriteFile(file_, data, piece, &written, nullptr) || written == 0) return Fail();
            data += written;
            size -= written;
        }
        return true;
    }

    void SetModified(int64_t ns) override {
        const uint64_t ticks = static_cast<uint64_t>(ns / 100 + 116444736000000000ll);
        FILETIME time;
        time.dwLowDateTime = static_cast<DWORD>(ticks);
        time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
        SetFileTime(file_, nullptr, nullptr, &time);
    }

    bool Commit(std::string& why) override {
        const bool flushed = FlushFileBuffers(file_) != 0;
        if (!flushed) Fail();
        const bool closed = CloseHandle(file_) != 0;
        file_ = INVALID_HANDLE_VALUE;
        if (!flushed || !closed ||
            !MoveFileExA(temporary_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            if (error_.empty()) Fail();
            why = error_;
            return false;
        }
        committed_ = true;
        return true;
    }

    std::string ErrorText() const override { return error_; }

private:
    bool Fail() {
        error_ = LastError();
        return false;
    }

    std::string target_, temporary_;
    HANDLE file_;
    bool committed_ = false;
    std::string error_;
};

class Win32OwnFolder : public OwnFolder {
public:
    Win32OwnFolder(std::string path, HANDLE handle, const BY_HANDLE_FILE_INFORMATION& info)
        : path_(std::move(path)), handle_(handle), info_(info) {}
    ~Win32OwnFolder() override { CloseHandle(handle_); }

    const std::string& Path() const override { return path_; }

    std::string Identity() const override {
        char text[64];
        wsprintfA(text, "%08lx-%08lx%08lx", info_.dwVolumeSerialNumber, info_.nFileIndexHigh, info_.nFileIndexLow);
        return text;
    }

    bool InPlace(std::string& why) const override {
        const std::string bare = path_.substr(0, path_.size() - 1);
        const DWORD attributes = GetFileAttributesA(bare.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            why = "the folder " + path_ + " is gone (" + LastError() + ")";
            return false;
        }
        BY_HANDLE_FILE_INFORMATION now{};
        HANDLE again = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? INVALID_HANDLE_VALUE : OpenFolder(bare);
        const bool same = again != INVALID_HANDLE_VALUE && GetFileInformationByHandle(again, &now) &&
                          now.dwVolumeSerialNumber == info_.dwVolumeSerialNumber &&
                          now.nFileIndexHigh == info_.nFileIndexHigh && now.nFileIndexLow == info_.nFileIndexLow;
        if (again != INVALID_HANDLE_VALUE) CloseHandle(again);
        if (!same) why = "the folder " + path_ + " was replaced while the watcher held it";
        return same;
    }

    std::vector<FolderEntry> List() const override {
        std::vector<FolderEntry> entries;
        WIN32_FIND_DATAA data;
        HANDLE find = FindFirstFileA((path_ + "*").c_str(), &data);
        if (find == INVALID_HANDLE_VALUE) return entries;
        do {
            const std::string name = data.cFileName;
            if (name == "." || name == "..") continue;
            FolderEntry entry;
            // A name with characters the ANSI code page lacks comes back with
            // '?' in their place and cannot be opened by it; its short name can.
            entry.name = NameFits(data.cFileName) || data.cAlternateFileName[0] == '\0' ? name
                                                                                         : data.cAlternateFileName;
            FillEntry(entry, data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow, data.ftLastWriteTime);
            entries.push_back(entry);
        } while (FindNextFileA(find, &data));
        FindClose(find);
        return entries;
    }

    bool Look(const std::string& name, FolderEntry& entry) const override {
        if (name.find_first_of("*?") != std::string::npos) return false;
        WIN32_FIND_DATAA data;
        HANDLE find = FindFirstFileA((path_ + name).c_str(), &data);
        if (find == INVALID_HANDLE_VALUE) return false;
        FindClose(find);
        entry.name = name;
        FillEntry(entry, data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow, data.ftLastWriteTime);
        return true;
    }

    bool MoveInto(const std::string& name, OwnFolder& to, const std::string& toName, bool& exists,
                  std::string& why) override {
        exists = false;
        // A link is never moved: Wine would move the file it leads to. It
        // stays, and the caller says so.
        if (LeadsElsewhere(path_ + name)) {
            why = "a symbolic link or junction is not moved";
            return false;
        }
        // Without MOVEFILE_REPLACE_EXISTING it never replaces.
        if (MoveFileExA((path_ + name).c_str(), (to.Path() + toName).c_str(), MOVEFILE_WRITE_THROUGH)) return true;
        const DWORD error = GetLastError();
        exists = error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
        why = Win32ErrorText(error);
        return false;
    }

    // NTFS journals its folders itself (SyncFolder says so).
    bool Sync() override { return SyncFolder(path_); }

    ReadOutcome Read(const std::string& name, uint64_t maxBytes, const std::function<bool(const char*, size_t)>& sink,
                     FolderEntry& seen, std::string& why) override {
        FolderEntry entry;
        if (!Look(name, entry)) {
            why = "no such file";
            return ReadOutcome::Missing;
        }
        if (entry.kind != EntryKind::Regular || LeadsElsewhere(path_ + name)) {
            why = KindText(entry.kind == EntryKind::Regular ? EntryKind::Link : entry.kind);
            return ReadOutcome::Refused;
        }
        HANDLE file = CreateFileA((path_ + name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            why = Win32ErrorText(error);
            return error == ERROR_FILE_NOT_FOUND ? ReadOutcome::Missing : ReadOutcome::Failed;
        }
        ReadOutcome outcome = ReadOutcome::Read;
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(file, &info)) {
            why = LastError();
            outcome = ReadOutcome::Failed;
        } else if (KindOf(info.dwFileAttributes) != EntryKind::Regular || GetFileType(file) != FILE_TYPE_DISK) {
            why = KindText(KindOf(info.dwFileAttributes));
            outcome = ReadOutcome::Refused;
        } else if (info.nNumberOfLinks != 1) {
            why = "a file with " + std::to_string(info.nNumberOfLinks) +
                  " names (hard links): through another name it could change while it is printed";
            outcome = ReadOutcome::Refused;
        } else if (Join(info.nFileSizeHigh, info.nFileSizeLow) > maxBytes) {
            why = TooLarge(maxBytes);
            outcome = ReadOutcome::Refused;
        } else {
            seen = entry;
            seen.size = 0;
            seen.modifiedNs = NsSince1970(info.ftLastWriteTime);
            static char buffer[64 * 1024];
            for (;;) {
                DWORD got = 0;
                if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
                    why = LastError();
                    outcome = ReadOutcome::Failed;
                    break;
                }
                if (got == 0) break;
                seen.size += got;
                if (seen.size > maxBytes) {
                    why = TooLarge(maxBytes);
                    outcome = ReadOutcome::Refused;
                    break;
                }
                if (!sink(buffer, got)) {
                    why = "cannot keep its copy";
                    outcome = ReadOutcome::Failed;
                    break;
                }
            }
        }
        CloseHandle(file);
        return outcome;
    }

    std::unique_ptr<NewFile> Create(const std::string& name, std::string& why) override {
        const std::string temporary = path_ + ".tillwire-watch-" + std::to_string(GetCurrentProcessId()) + "-" +
                                      std::to_string(g_temporaryCount.fetch_add(1)) + ".tmp";
        HANDLE file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                  nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            why = LastError();
            return nullptr;
        }
        // A reparse point at the name would be replaced by the rename, not
        // followed; a folder there makes the rename fail.
        return std::make_unique<Win32NewFile>(path_ + name, temporary, file);
    }

    bool Remove(const std::string& name) override {
        return DeleteFileA((path_ + name).c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND;
    }

    static HANDLE OpenFolder(const std::string& bare) {
        // No FILE_SHARE_DELETE: while the watcher holds it, the folder can be
        // neither renamed nor removed.
        return CreateFileA(bare.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    }

private:
    void FillEntry(FolderEntry& entry, DWORD attributes, DWORD sizeHigh, DWORD sizeLow, FILETIME written) const {
        entry.kind = KindOf(attributes);
        entry.size = Join(sizeHigh, sizeLow);
        // NTFS brings a folder's entry up to date lazily while a file is
        // open: ask the file itself, so that a file still growing is seen
        // growing (this reads the entry, never through a link).
        WIN32_FILE_ATTRIBUTE_DATA now{};
        if (entry.kind == EntryKind::Regular &&
            GetFileAttributesExA((path_ + entry.name).c_str(), GetFileExInfoStandard, &now)) {
            entry.kind = KindOf(now.dwFileAttributes);
            entry.size = Join(now.nFileSizeHigh, now.nFileSizeLow);
            written = now.ftLastWriteTime;
        }
        if (entry.kind == EntryKind::Regular && LeadsElsewhere(path_ + entry.name)) entry.kind = EntryKind::Link;
        entry.modifiedNs = NsSince1970(written);
        entry.links = 1;  // counted on the handle when the file is read
    }

    std::string path_;
    HANDLE handle_;
    BY_HANDLE_FILE_INFORMATION info_;
};

}  // namespace

bool LookAt(const std::string& path, FolderEntry& entry) {
    std::string bare = path;
    while (bare.size() > 3 && (bare.back() == '\\' || bare.back() == '/')) bare.pop_back();
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExA(bare.c_str(), GetFileExInfoStandard, &data)) return false;
    entry = FolderEntry();
    entry.name = bare;
    entry.kind = KindOf(data.dwFileAttributes);
    if (entry.kind == EntryKind::Regular && LeadsElsewhere(bare)) entry.kind = EntryKind::Link;
    entry.size = Join(data.nFileSizeHigh, data.nFileSizeLow);
    entry.modifiedNs = NsSince1970(data.ftLastWriteTime);
    return true;
}

std::string ThisProcess() { return "process " + std::to_string(GetCurrentProcessId()); }

std::unique_ptr<FolderLock> LockInbox(OwnFolder&, OwnFolder& mark, bool& busy, std::string& why) {
    // A folder handle cannot hold a lock that leaves the shop's programs
    // free to rename files into the folder, so the lock is a file in the
    // watcher's folder inside the inbox, open without sharing (no one can
    // open, remove or replace it meanwhile); the watcher holds that folder
    // without delete sharing, so it cannot be renamed away either. On a
    // network share the server keeps the sharing rules for every computer.
    std::unique_ptr<FolderLock> lock = LockFolder(mark.Path() + "lock", busy, why);
    if (busy) why = "held by another process";
    return lock;
}

std::unique_ptr<OwnFolder> OpenOwnFolder(const std::string& path, FolderUse use, bool, std::string& why) {
    std::string bare = path;
    while (bare.size() > 3 && (bare.back() == '\\' || bare.back() == '/')) bare.pop_back();
    if (GetFileAttributesA(bare.c_str()) == INVALID_FILE_ATTRIBUTES && !MakeFolders(bare, use == FolderUse::Shared)) {
        why = LastError();
        return nullptr;
    }
    const DWORD attributes = GetFileAttributesA(bare.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        why = "it is a symbolic link or junction";
        return nullptr;
    }
    HANDLE handle = Win32OwnFolder::OpenFolder(bare);
    if (handle == INVALID_HANDLE_VALUE) {
        why = LastError();
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        why = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ? "it is no folder"
                                                                       : "it is a symbolic link or junction";
        CloseHandle(handle);
        return nullptr;
    }
    // Owner: Windows folders inherit their access from above; the handle
    // without delete sharing is what keeps the folder the watcher's.
    return std::make_unique<Win32OwnFolder>(bare + "\\", handle, info);
}

}  // namespace tillwire::watch
