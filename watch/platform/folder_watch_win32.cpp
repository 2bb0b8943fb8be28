// The watcher's folder services on Windows (XP and later): the folder's
// files, the sharing test, change notifications and a tick clock.
#include <windows.h>

#include "folder_watch.h"
#include "stop_request.h"

namespace tillwire::watch {

namespace {

// Waits run in slices, so that a stop requested on another thread (the
// window's, at the end of the session) is noticed within one slice.
constexpr DWORD kSliceMs = 100;

uint64_t Ticks(const FILETIME& time) { return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime; }

// 100 ns ticks since 1601 as ns since 1970; the watcher only compares them.
int64_t NsSince1970(const FILETIME& time) {
    constexpr int64_t k1970 = 116444736000000000ll;
    constexpr int64_t kLimit = INT64_MAX / 100;
    const uint64_t ticks = Ticks(time);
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

}  // namespace

std::vector<FolderEntry> ListFolder(const std::string& folder) {
    std::vector<FolderEntry> entries;
    std::string prefix = folder;
    if (!prefix.empty() && prefix.back() != '\\' && prefix.back() != '/') prefix += '\\';
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA((prefix + "*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return entries;
    do {
        if ((data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) continue;
        FolderEntry entry;
        // A name with characters the ANSI code page lacks comes back with
        // '?' in their place and cannot be opened by it; its short name can.
        entry.name =
            NameFits(data.cFileName) || data.cAlternateFileName[0] == '\0' ? data.cFileName : data.cAlternateFileName;
        uint64_t size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        FILETIME written = data.ftLastWriteTime;
        // NTFS brings a folder's entry up to date lazily while a file is
        // open: ask the file itself, so that a file still growing is seen
        // growing.
        WIN32_FILE_ATTRIBUTE_DATA now{};
        if (GetFileAttributesExA((prefix + entry.name).c_str(), GetFileExInfoStandard, &now)) {
            if ((now.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
            size = (static_cast<uint64_t>(now.nFileSizeHigh) << 32) | now.nFileSizeLow;
            written = now.ftLastWriteTime;
        }
        entry.size = size;
        entry.modifiedNs = NsSince1970(written);
        entries.push_back(entry);
    } while (FindNextFileA(find, &data));
    FindClose(find);
    return entries;
}

bool OpenableAlone(const std::string& path) {
    // Opening without sharing fails while any other handle has the file
    // open for reading or writing: the shop's program is still writing it,
    // or a virus scanner is reading it. Any other failure is for the claim
    // and the run to meet and report.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION;
    }
    CloseHandle(file);
    return true;
}

namespace {

class NotificationChanges : public FolderChanges {
public:
    explicit NotificationChanges(const std::string& folder)
        : change_(FindFirstChangeNotificationA(
              folder.c_str(), FALSE,
              FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE)) {}
    ~NotificationChanges() override { Close(); }
    NotificationChanges(const NotificationChanges&) = delete;
    NotificationChanges& operator=(const NotificationChanges&) = delete;

    void Wait(int timeoutMs) override {
        const int64_t end = NowMs() + timeoutMs;
        for (;;) {
            if (StopRequested()) return;
            const int64_t left = end - NowMs();
            if (left <= 0) return;
            const DWORD slice = left < kSliceMs ? static_cast<DWORD>(left) : kSliceMs;
            if (change_ == INVALID_HANDLE_VALUE) {
                // No notification (a share, a folder gone): the caller's
                // rescans find the files.
                Sleep(slice);
                continue;
            }
            const DWORD result = WaitForMultipleObjects(1, &change_, FALSE, slice);
            if (result == WAIT_OBJECT_0) {
                // Armed again before the caller looks, so that nothing that
                // changes while it looks goes unnoticed.
                if (!FindNextChangeNotification(change_)) Close();
                return;
            }
            if (result == WAIT_FAILED) Close();
        }
    }

private:
    void Close() {
        if (change_ != INVALID_HANDLE_VALUE) FindCloseChangeNotification(change_);
        change_ = INVALID_HANDLE_VALUE;
    }

    HANDLE change_;
};

// GetTickCount64 is not on XP: GetTickCount with its wraps (every 49.7 days)
// counted. The watcher reads the clock at least once per rescan, far more
// often than it wraps.
class TickClock {
public:
    TickClock() { InitializeCriticalSection(&lock_); }

    int64_t Now() {
        EnterCriticalSection(&lock_);
        const DWORD tick = GetTickCount();
        if (tick < last_) ++wraps_;
        last_ = tick;
        const int64_t now = (wraps_ << 32) + static_cast<int64_t>(tick);
        LeaveCriticalSection(&lock_);
        return now;
    }

private:
    CRITICAL_SECTION lock_;
    DWORD last_ = 0;
    int64_t wraps_ = 0;
};

}  // namespace

std::unique_ptr<FolderChanges> WatchFolder(const std::string& folder) {
    return std::make_unique<NotificationChanges>(folder);
}

int64_t NowMs() {
    // Never destroyed: a worker thread may still read it while the process
    // ends.
    static TickClock* const clock = new TickClock;
    return clock->Now();
}

void Pause(int ms) {
    const int64_t end = NowMs() + ms;
    while (!StopRequested()) {
        const int64_t left = end - NowMs();
        if (left <= 0) return;
        Sleep(left < kSliceMs ? static_cast<DWORD>(left) : kSliceMs);
    }
}

}  // namespace tillwire::watch
